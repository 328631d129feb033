#!/bin/bash
# Start-up benchmark (not a test). For two starts of the application, each
# against a minimal WebKitGTK program (bench/floor.c, "the floor") showing the
# same page:
#
# - first run: fresh HOME and XDG folders, the development uv stand-in beside
#   the binary; up to the setup page's load-finished. The floor loads the same
#   setup page file.
# - normal start: a completed installation (setup done, one saved window on
#   /workshop; the application starts the sample back end's server itself);
#   up to the restored dashboard page's load-finished. The floor loads the
#   same dashboard address once the same server, started by this script,
#   already listens; so the application's time includes starting the server
#   and waiting for its port, by design: the floor is the least any web-view
#   program pays to show that page.
#
# For each: the time from exec to the page's load-finished, the peak RSS
# (VmHWM) of the shell process, and the total RSS of the shell and all its
# descendants (web and network processes) at the moment the page finished,
# without the dashboard server and its process group, which belong to the
# back end. Then, for the application's normal start only: the total RSS with
# its one dashboard tab and with five (four `merivane --new-tab` launches
# handed to the running instance), each taken after the same settling time.
# And a slow normal start, whose server waits 5 s before it listens: the time
# to the first window's page (the opening page) against the floor's time to
# the dashboard, and the time to the dashboard page itself. The application
# prints `stand-in load finished: <label> <ms>` for a stand-in page such as
# the opening page, so the normal start's time is always the dashboard's.
#
# With a build that has its start marks (MERIVANE_START_MARKS, on in
# development builds), each start's steps are also printed as a table: the
# median time since exec at which each step was reached, the step's own
# share, and the floor's time at the same step (main, its window shown, its
# page loaded), so that a regression shows where it lands.
#
# Everything runs under one Xvfb display: one unmeasured warm-up of each
# program per start, then alternating measured runs (application, floor,
# application, floor, ...). Prints every run, the medians and the ratios
# application/floor; the last line is
#   ratio normal_start_time=<x> normal_start_total_rss=<y> five_tabs_over_one=<z>
# (printed whenever the normal start is measured), after
#   slow_start first_window=<ms> floor=<ms> first_window_over_floor=<x> dashboard=<ms>
#
# Port 9222 must be free; as root, run it in a private network namespace:
#   unshare -n bash -c 'ip link set lo up; bench/startup.sh 3'
#
# Usage: bench/startup.sh [runs (default 5)] [merivane binary (default build/merivane)] [all|first-run|normal-start (default all)]
set -euo pipefail
# A desktop session lets Python keep its compiled modules (the application
# points them at the data folder); some build and CI environments forbid it,
# which would charge every start with compiling the server afresh.
unset PYTHONDONTWRITEBYTECODE
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
runs=${1:-5}
bin=$(realpath -m "${2:-$root/build/merivane}")
what=${3:-all}
resources="$root/sample-backend"
address="http://127.0.0.1:9222/workshop"
# How long the web processes get to settle before a tabs measurement.
settle=2

case "$what" in all | first-run | normal-start) ;; *) echo "unknown part to measure: $what" >&2; exit 2 ;; esac
case "$runs" in '' | *[!0-9]* | 0) echo "runs must be a positive number: $runs" >&2; exit 2 ;; esac
first_run=0 normal=0
[ "$what" = normal-start ] || first_run=1
[ "$what" = first-run ] || normal=1

if [ -z "${MERIVANE_BENCH_INNER:-}" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  . "$here/lib.sh"
  [ -x "$bin" ] || { echo "no application binary at $bin; build it first"; exit 1; }
  [ -x "$(dirname "$bin")/uv" ] || { echo "no uv stand-in beside $bin (a development build puts it there)"; exit 1; }
  if port_open; then echo "port 9222 is in use; the benchmark needs it"; exit 1; fi
  cc -O2 "$here/floor.c" $(pkg-config --cflags --libs webkit2gtk-4.1) -o "$work/floor"
  # The session bus and the accessibility registry it starts for the web
  # processes report on both streams; those lines are not the benchmark's.
  not_bus() { grep --line-buffered -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon' || true; }
  {
    {
      MERIVANE_BENCH_INNER="$work" xvfb-run -a -s "-screen 0 1600x1000x24" \
        dbus-run-session -- bash "$0" "$runs" "$bin" "$what" || echo $? >"$work/status"
    } 2>&1 1>&3 3>&- | not_bus >&2
  } 3>&1 | not_bus
  [ ! -s "$work/status" ] || exit "$(cat "$work/status")"
  exit 0
fi

work=$MERIVANE_BENCH_INNER
. "$here/lib.sh"
uv="$(dirname "$bin")/uv"
server_pid=""
cleanup() {
  stop_run
  [ -z "$server_pid" ] || kill -KILL "$server_pid" 2>/dev/null || true
  end_server_groups
}
trap cleanup EXIT

mb() { echo "$1 / 1024" | bc -l; }
ratio() { echo "$1 / $2" | bc -l; }

# --- first run ---------------------------------------------------------------

# first_run_once <tag> <label pattern> <command...>: one start with fresh
# folders; appends "<ms> <peak kB> <total kB>" to $work/<tag>.txt.
first_run_once() {
  local tag=$1 pattern=$2
  shift 2
  local dir="$work/fresh-$tag"
  rm -rf "$dir"
  mkdir -p "$dir"
  start_in "$dir" "$@"
  wait_marks "$dir" "$pattern" 1 || fail_run "$dir" "$tag: no load-finished line"
  local m
  m=$(measure_now "$run_pid" "$work/$tag.snap")
  stop_run
  echo "$(mark_ms "$dir" "$pattern") $m" >>"$work/$tag.txt"
  keep_marks "$dir" "$work/$tag.marks"
  rm -rf "$dir"
}

# --- normal start --------------------------------------------------------------

app_home="$work/app"
data="$app_home/data/care.merivane.app"

# A completed installation, prepared with the same steps first-run setup takes.
prepare_installation() { "$root/tests/support/completed_install.sh" "$uv" "$resources" "$data"; }

# The size a dashboard window opens at when nothing is saved for it, as
# last_route's window here has no size of its own.
dashboard_size=1280x860

# The dashboard labels are main, main-1, main-2, ...
dashboard_labels='main(-[0-9]+)?'

# normal_app_once <tag> <tabs: 0|1>: one normal start restoring one window;
# appends "<ms> <peak kB> <total kB>" to $work/<tag>.txt and, with tabs,
# "<one-tab total kB> <five-tab total kB> <windows on screen>" to
# $work/tabs.txt.
normal_app_once() {
  local tag=$1 tabs=$2 m one five windows
  # Every start restores the same one window; the log starts empty.
  echo '{"focused":0,"routes":["/workshop"]}' >"$data/last_route"
  rm -f "$data/updater.log"
  start_in "$app_home" "$bin"
  wait_marks "$app_home" 'main' 1 || fail_run "$app_home" "application: no load-finished line for the dashboard"
  m=$(measure_now "$run_pid" "$work/$tag.snap")
  echo "$(mark_ms "$app_home" 'main') $m" >>"$work/$tag.txt"
  keep_marks "$app_home" "$work/$tag.marks"
  if [ "$tabs" = 1 ]; then
    sleep "$settle"
    one=$(measure_now "$run_pid" "$work/one-tab.snap")
    : >"$app_home/second.log"
    for _ in 1 2 3 4; do
      # A second launch hands --new-tab to the running instance and ends.
      run_env "$app_home" timeout 20 "$bin" --new-tab >>"$app_home/second.log" 2>&1 ||
        { cat "$app_home/second.log" >&2; fail_run "$app_home" "a --new-tab launch failed"; }
    done
    wait_marks "$app_home" "$dashboard_labels" 5 60 ||
      fail_run "$app_home" "only $(marks "$app_home" "$dashboard_labels") of 5 dashboard tabs finished loading"
    sleep "$settle"
    five=$(measure_now "$run_pid" "$work/five-tabs.snap")
    windows=$(xdotool search --onlyvisible --pid "$run_pid" 2>/dev/null | wc -l || true)
    echo "${one#* } ${five#* } $windows" >>"$work/tabs.txt"
  fi
  { grep -Eo 'page load finished: [^ ]+' "$app_home/err.log" || true; } | cut -d' ' -f4 | sort -u | xargs echo >"$work/$tag.pages"
  stop_run
  # Quitting stops the server; the next run needs the port.
  wait_port_closed
  grep -q 'Window restore: 1/1 windows created' "$data/updater.log" ||
    fail_run "$app_home" "the window restore did not report"
}

normal_floor_once() {
  local tag=$1 m
  (cd "$resources" && exec env TESSARY_CONFIG="$data/config.yaml" TESSARY_ENV="$data/.env" TESSARY_DATA="$data" \
    PYTHONPYCACHEPREFIX="$data/pycache" "$data/venv/bin/python" src/combined_dashboard.py --no-open \
    >/dev/null 2>&1) &
  server_pid=$!
  wait_port
  mkdir -p "$work/floor-home"
  # In a window of the size the application's dashboard window opens at.
  start_in "$work/floor-home" "$work/floor" "$address" main "$dashboard_size"
  wait_marks "$work/floor-home" '[a-z]+' 1 || fail_run "$work/floor-home" "floor: no load-finished line"
  m=$(measure_now "$run_pid" "$work/$tag.snap")
  echo "$(mark_ms "$work/floor-home" '[a-z]+') $m" >>"$work/$tag.txt"
  keep_marks "$work/floor-home" "$work/$tag.marks"
  stop_run
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  wait_port_closed
}

# slow_app_once: a normal start whose server waits 5 s before it listens;
# appends "<ms to the first window's page> <ms to the dashboard page>" to
# $work/slow.txt. Both are load-finished lines of the first window, main.
slow_app_once() {
  local n=0 first second
  echo '{"focused":0,"routes":["/workshop"]}' >"$data/last_route"
  rm -f "$data/updater.log"
  SAMPLE_BACKEND_START_DELAY=5 start_in "$app_home" "$bin"
  for _ in $(seq 1 2400); do
    n=$({ grep -c 'page load finished: main ' "$app_home/err.log" || true; })
    [ "$n" -ge 1 ] && break
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.025
  done
  [ "$n" -ge 1 ] || fail_run "$app_home" "slow start: no window, or it did not become the dashboard"
  # The first page the window finished: the opening stand-in, else (a server
  # that answered first after all) the dashboard itself.
  first=$(grep -E '(page|stand-in) load finished: main ' "$app_home/err.log" | sed -n 1p)
  second=$(grep 'page load finished: main ' "$app_home/err.log" | sed -n 1p)
  echo "${first##* } ${second##* }" >>"$work/slow.txt"
  keep_marks "$app_home" "$work/slow.marks"
  stop_run
  wait_port_closed
}

# --- report ------------------------------------------------------------------

# column <file> <n>: the median of the file's n-th column.
column() { cut -d' ' -f"$2" "$1" | median; }

# table <title> <app file> <floor file>: medians, side by side, and ratios.
table() {
  local title=$1 a=$2 f=$3
  echo
  echo "$title: median over $runs runs      application        floor   application/floor"
  printf "  time to load-finished              %8.0f ms   %8.0f ms   %8.2f\n" \
    "$(column "$a" 1)" "$(column "$f" 1)" "$(ratio "$(column "$a" 1)" "$(column "$f" 1)")"
  printf "  shell peak RSS (VmHWM)             %8.1f MB   %8.1f MB   %8.2f\n" \
    "$(mb "$(column "$a" 2)")" "$(mb "$(column "$f" 2)")" "$(ratio "$(column "$a" 2)" "$(column "$f" 2)")"
  printf "  total RSS, shell + descendants     %8.1f MB   %8.1f MB   %8.2f\n" \
    "$(mb "$(column "$a" 3)")" "$(mb "$(column "$f" 3)")" "$(ratio "$(column "$a" 3)" "$(column "$f" 3)")"
}

# run_line <name> <run> <app file> <floor file>: the last measured pair.
run_line() {
  local a f ams ahwm atotal fms fhwm ftotal
  a=$(tail -n1 "$3")
  f=$(tail -n1 "$4")
  read -r ams ahwm atotal <<<"$a"
  read -r fms fhwm ftotal <<<"$f"
  echo "$1 run $2: application $ams ms, peak $ahwm kB, total $atotal kB;  floor $fms ms, peak $fhwm kB, total $ftotal kB"
}

if [ "$first_run" = 1 ]; then
  page="file://$root/ui/index.html"
  first_run_once warm 'setup' "$bin"
  first_run_once warm '[a-z]+' "$work/floor" "$page" setup
  : >"$work/first-app.txt"
  : >"$work/first-floor.txt"
  for i in $(seq 1 "$runs"); do
    # Alternate, so that a slow moment of the machine hits both sides alike.
    first_run_once first-app 'setup' "$bin"
    first_run_once first-floor '[a-z]+' "$work/floor" "$page" setup
    run_line "first-run" "$i" "$work/first-app.txt" "$work/first-floor.txt"
  done
fi

if [ "$normal" = 1 ]; then
  prepare_installation
  normal_app_once warm 0
  normal_floor_once warm
  : >"$work/normal-app.txt"
  : >"$work/normal-floor.txt"
  : >"$work/tabs.txt"
  for i in $(seq 1 "$runs"); do
    normal_app_once normal-app 1
    normal_floor_once normal-floor
    run_line "normal-start" "$i" "$work/normal-app.txt" "$work/normal-floor.txt"
    read -r one five windows <<<"$(tail -n1 "$work/tabs.txt")"
    echo "tabs run $i: one tab $one kB, five tabs $five kB (windows on screen: $windows)"
  done
  # Each waits out the server's 5 s: at most three.
  : >"$work/slow.txt"
  for i in $(seq 1 "$((runs < 3 ? runs : 3))"); do
    slow_app_once
    read -r first second <<<"$(tail -n1 "$work/slow.txt")"
    echo "slow-start run $i: first window $first ms, dashboard $second ms"
  done
fi

if [ "$first_run" = 1 ]; then
  table "first run (setup page)" "$work/first-app.txt" "$work/first-floor.txt"
  echo "  steps of the start (the build's start marks; none when it has them off):"
  step_table "$work/first-app.marks" "$work/first-floor.marks"
  echo "  processes counted, last run: application: $(tree_names "$work/first-app.snap")"
  echo "                               floor: $(tree_names "$work/first-floor.snap")"
fi

if [ "$normal" = 1 ]; then
  table "normal start (restored dashboard)" "$work/normal-app.txt" "$work/normal-floor.txt"
  echo "  steps of the start (the build's start marks; none when it has them off):"
  step_table "$work/normal-app.marks" "$work/normal-floor.marks"
  echo "  processes counted, last run: application: $(tree_names "$work/normal-app.snap")"
  echo "                               floor: $(tree_names "$work/normal-floor.snap")"
  echo "  pages that finished loading in the application, last run (tabs included): $(cat "$work/normal-app.pages")"
  one=$(column "$work/tabs.txt" 1)
  five=$(column "$work/tabs.txt" 2)
  echo
  echo "tabs (application, normal start, ${settle} s after loading): median over $runs runs, total RSS"
  printf "  one dashboard tab                  %8.1f MB\n" "$(mb "$one")"
  printf "  five dashboard tabs                %8.1f MB\n" "$(mb "$five")"
  printf "  five/one                           %8.2f\n" "$(ratio "$five" "$one")"
  echo "  processes counted, last run: one tab: $(tree_names "$work/one-tab.snap")"
  echo "                               five tabs: $(tree_names "$work/five-tabs.snap")"
  echo
  echo "slow start (server listens after 5 s): steps against the normal start's floor"
  step_table "$work/slow.marks" "$work/normal-floor.marks"
  echo
  printf "slow_start first_window=%.0f floor=%.0f first_window_over_floor=%.2f dashboard=%.0f\n" \
    "$(column "$work/slow.txt" 1)" "$(column "$work/normal-floor.txt" 1)" \
    "$(ratio "$(column "$work/slow.txt" 1)" "$(column "$work/normal-floor.txt" 1)")" "$(column "$work/slow.txt" 2)"
  printf "ratio normal_start_time=%.2f normal_start_total_rss=%.2f five_tabs_over_one=%.2f\n" \
    "$(ratio "$(column "$work/normal-app.txt" 1)" "$(column "$work/normal-floor.txt" 1)")" \
    "$(ratio "$(column "$work/normal-app.txt" 3)" "$(column "$work/normal-floor.txt" 3)")" \
    "$(ratio "$five" "$one")"
fi
