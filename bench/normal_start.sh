#!/bin/bash
# Normal-start benchmark (not a test): time from exec to the restored dashboard
# page's load-finished, and the shell process's peak RSS at that moment, for
# the application starting on a completed installation (setup done, one saved
# window on /workshop, the sample back end and its server started by the
# application), against a minimal WebKitGTK program (bench/floor.c) that loads
# the same dashboard address once the same server already listens. Runs under
# one Xvfb display, one unmeasured warm-up of each, then alternating measured
# runs; prints the medians and the ratios application/floor.
#
# The application's time includes starting the dashboard server and waiting
# for its port; the floor's does not, by design: it is the least any web-view
# program pays to show that page.
#
# Usage: bench/normal_start.sh [runs (default 5)] [merivane binary (default build-dash/merivane)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
runs=${1:-5}
bin=$(realpath "${2:-$root/build-dash/merivane}")
resources="$root/sample-backend"
address="http://127.0.0.1:9222/workshop"

port_open() { python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(1); sys.exit(0 if s.connect_ex(("127.0.0.1", 9222)) == 0 else 1)'; }

if [ -z "${MERIVANE_BENCH_INNER:-}" ]; then
  [ -x "$bin" ] || { echo "no application binary at $bin; build it first"; exit 1; }
  [ -x "$(dirname "$bin")/uv" ] || { echo "no uv stand-in beside $bin (a development build puts it there)"; exit 1; }
  if port_open; then echo "port 9222 is in use; the benchmark needs it"; exit 1; fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cc -O2 "$here/floor.c" $(pkg-config --cflags --libs webkit2gtk-4.1) -o "$work/floor"
  MERIVANE_BENCH_INNER="$work" xvfb-run -a -s "-screen 0 1600x1000x24" \
    dbus-run-session -- bash "$0" "$runs" "$bin"
  exit $?
fi

work=$MERIVANE_BENCH_INNER
uv="$(dirname "$bin")/uv"
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true; }
trap cleanup EXIT

# A completed installation, prepared with the same steps first-run setup
# takes: the environment through uv, the databases, the configuration
# templates, the marker, and one saved window.
app_home="$work/app"
data="$app_home/data/care.merivane.app"
mkdir -p "$data"
"$uv" venv --clear "$data/venv" --python 3.12 >/dev/null
"$uv" pip install --python "$data/venv/bin/python" -r "$resources/requirements.txt" >/dev/null
TESSARY_DATA="$data" "$data/venv/bin/python" "$resources/scripts/first_run_setup.py" --init-db --data-dir "$data" >/dev/null
cp "$resources/config.example.yaml" "$data/config.yaml"
[ -f "$resources/.env.example" ] && cp "$resources/.env.example" "$data/.env"
touch "$data/setup_complete"

wait_port() {
  for _ in $(seq 1 400); do port_open && return 0; sleep 0.05; done
  echo "the dashboard server did not listen" >&2
  exit 1
}
wait_port_closed() {
  for _ in $(seq 1 200); do port_open || return 0; sleep 0.05; done
  echo "port 9222 stayed open after a run" >&2
  exit 1
}

# run_and_mark <dir> <marker pattern> <command...>: starts the command with the
# user folders under <dir>, waits for the load-finished line, reads the peak
# RSS, ends the process; prints "<ms> <peak kB>".
run_and_mark() {
  local dir=$1 pattern=$2
  shift 2
  rm -rf "$dir/run"
  mkdir -p -m 700 "$dir/run"
  HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache" XDG_CONFIG_HOME="$dir/config" \
    XDG_RUNTIME_DIR="$dir/run" NO_AT_BRIDGE=1 MERIVANE_BENCH_MARK=1 "$@" >"$dir/out.log" 2>"$dir/err.log" &
  local pid=$! line="" hwm=""
  for _ in $(seq 1 1200); do
    line=$(grep -m1 "$pattern" "$dir/err.log" || true)
    [ -n "$line" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.025
  done
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$line" ] || { echo "no load-finished line; stderr:" >&2; grep -v '^dbus-daemon' "$dir/err.log" >&2; exit 1; }
  echo "${line##* } $hwm"
}

measure_app() {
  # Every start restores the same one window; the log starts empty.
  echo '{"focused":0,"routes":["/workshop"]}' >"$data/last_route"
  rm -f "$data/updater.log"
  run_and_mark "$app_home" 'page load finished: main ' "$bin"
  # Quitting stops the server; the next run needs the port.
  wait_port_closed
}

measure_floor() {
  (cd "$resources" && exec env TESSARY_CONFIG="$data/config.yaml" TESSARY_ENV="$data/.env" TESSARY_DATA="$data" \
    PYTHONPYCACHEPREFIX="$data/pycache" "$data/venv/bin/python" src/combined_dashboard.py --no-open \
    >/dev/null 2>&1) &
  server_pid=$!
  wait_port
  run_and_mark "$work/floor-home" 'page load finished:' "$work/floor" "$address"
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  wait_port_closed
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

measure_app >/dev/null
measure_floor >/dev/null
: >"$work/app.txt"
: >"$work/floor.txt"
for i in $(seq 1 "$runs"); do
  # Alternate, so that a slow moment of the machine hits both sides alike.
  a=$(measure_app); echo "$a" >>"$work/app.txt"
  f=$(measure_floor); echo "$f" >>"$work/floor.txt"
  echo "run $i: application ${a% *} ms, ${a#* } kB;  floor ${f% *} ms, ${f#* } kB"
done

grep -q 'Window restore: 1/1 windows created' "$data/updater.log" || { echo "the restore did not report" >&2; exit 1; }

app_ms=$(cut -d' ' -f1 "$work/app.txt" | median)
app_kb=$(cut -d' ' -f2 "$work/app.txt" | median)
floor_ms=$(cut -d' ' -f1 "$work/floor.txt" | median)
floor_kb=$(cut -d' ' -f2 "$work/floor.txt" | median)
echo
echo "median over $runs runs                 time to load-finished   shell peak RSS"
printf "application (normal start, restore)   %8.0f ms            %8.1f MB\n" "$app_ms" "$(echo "$app_kb / 1024" | bc -l)"
printf "floor (bare WebKitGTK, server up)     %8.0f ms            %8.1f MB\n" "$floor_ms" "$(echo "$floor_kb / 1024" | bc -l)"
printf "ratio application/floor               %8.2f               %8.2f\n" \
  "$(echo "$app_ms / $floor_ms" | bc -l)" "$(echo "$app_kb / $floor_kb" | bc -l)"
