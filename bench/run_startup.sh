#!/bin/bash
# Start-up benchmark (not a test): time from exec to the setup page's first
# load-finished, and the shell process's peak RSS at that moment, for the
# application on a first run (fresh HOME and XDG folders, the development uv
# stand-in beside the binary) and for a minimal WebKitGTK program loading the
# same page (bench/floor.c). Several runs each under one Xvfb display; prints
# the medians and the ratios application/floor.
#
# Usage: bench/run_startup.sh [runs (default 5)] [merivane binary (default build-gtk/merivane)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
runs=${1:-5}
bin=$(realpath "${2:-$root/build-gtk/merivane}")

if [ -z "${MERIVANE_BENCH_INNER:-}" ]; then
  [ -x "$bin" ] || { echo "no application binary at $bin; build it first"; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cc -O2 "$here/floor.c" $(pkg-config --cflags --libs webkit2gtk-4.1) -o "$work/floor"
  MERIVANE_BENCH_INNER="$work" exec xvfb-run -a -s "-screen 0 1280x900x24" \
    dbus-run-session -- bash "$0" "$runs" "$bin"
fi

work=$MERIVANE_BENCH_INNER
page="file://$root/ui/index.html"

# One measured start: runs the command with fresh user folders, waits for the
# load-finished line, reads the peak RSS, then ends the process.
measure() {  # measure <tag> <command...>; prints "<ms> <peak kB>"
  local tag=$1; shift
  local dir
  dir=$(mktemp -d "$work/run.XXXXXX")
  mkdir -m 700 "$dir/run"
  HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache" XDG_CONFIG_HOME="$dir/config" \
    XDG_RUNTIME_DIR="$dir/run" NO_AT_BRIDGE=1 MERIVANE_BENCH_MARK=1 "$@" > "$dir/out.log" 2> "$dir/err.log" &
  local pid=$! line="" hwm=""
  for _ in $(seq 1 600); do
    line=$(grep -m1 "page load finished: setup" "$dir/err.log" || true)
    [ -n "$line" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$line" ] || { echo "$tag: no load-finished line; stderr:" >&2; cat "$dir/err.log" >&2; exit 1; }
  echo "${line##* } $hwm"
  rm -rf "$dir"
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

: > "$work/app.txt"
: > "$work/floor.txt"
for i in $(seq 1 "$runs"); do
  # Alternate, so that a slow moment of the machine hits both sides alike.
  a=$(measure app "$bin"); echo "$a" >> "$work/app.txt"
  f=$(measure floor "$work/floor" "$page"); echo "$f" >> "$work/floor.txt"
  echo "run $i: application ${a% *} ms, ${a#* } kB;  floor ${f% *} ms, ${f#* } kB"
done

app_ms=$(cut -d' ' -f1 "$work/app.txt" | median)
app_kb=$(cut -d' ' -f2 "$work/app.txt" | median)
floor_ms=$(cut -d' ' -f1 "$work/floor.txt" | median)
floor_kb=$(cut -d' ' -f2 "$work/floor.txt" | median)
echo
echo "median over $runs runs        time to load-finished   shell peak RSS"
printf "application (first run)      %8.0f ms            %8.1f MB\n" "$app_ms" "$(echo "$app_kb / 1024" | bc -l)"
printf "floor (bare WebKitGTK)       %8.0f ms            %8.1f MB\n" "$floor_ms" "$(echo "$floor_kb / 1024" | bc -l)"
printf "ratio application/floor      %8.2f               %8.2f\n" \
  "$(echo "$app_ms / $floor_ms" | bc -l)" "$(echo "$app_kb / $floor_kb" | bc -l)"
