#!/bin/bash
# The real binary under Xvfb on a completed installation of the sample back
# end whose server waits 5 s before it listens (as one that migrates its data
# after an update would), with two saved dashboard tabs:
#  - a dashboard window with the "Opening your practice…" page and its
#    progress indicator is on screen while the port is still closed;
#  - once the server answers, that window becomes the dashboard with both
#    saved tabs; the saved routes never change on the way.
# The times are printed for reading; they decide nothing.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start slow_server 1600x1000x24
workshop=http://127.0.0.1:9222/workshop
clients=http://127.0.0.1:9222/clients

opening_page() { [ "$(page_eval "$1" "document.querySelector('[role=progressbar]') !== null && document.querySelector('h1').textContent" 2>/dev/null)" = '"Opening your practice…"' ]; }
dashboard_page() { [ "$(page_eval "$1" "document.readyState === 'complete' && document.querySelector('[role=progressbar]') === null && document.querySelector('nav') !== null" 2>/dev/null)" = true ]; }

port_open && fail "port 9222 is already in use; this test needs it"

"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$src/sample-backend" "$data"
routes='{"focused":1,"routes":["/workshop","/clients"]}'
echo "$routes" >"$data/last_route"

launch_env=(SAMPLE_BACKEND_START_DELAY=5 MERIVANE_BENCH_MARK=1)
start=$(date +%s%N)
launch

wait_for 30 "a dashboard window" bash -c '[ -n "$(xdotool search --onlyvisible --name "^Merivane$" 2>/dev/null)" ]'
wait_for 30 "the opening page" opening_page "$workshop"
port_closed || fail "the window came only once the server listened"
seen=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$(saved_routes)" = "$routes" ] || fail "the saved routes changed while opening: $(saved_routes)"
ok "a window with the opening page is on screen while the port is still closed (seen after ${seen} ms)"
shot 01-opening

wait_for 60 "the workshop page" dashboard_page "$workshop"
wait_for 30 "the clients tab" dashboard_page "$clients"
answered=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$(echo "$(xdotool search --onlyvisible --name '(^| — )Merivane$' 2>/dev/null)" | wc -w)" -eq 1 ] ||
  fail "the tabs are not in one window"
wait_for 15 "the restore report" grep -q 'Window restore: 2/2 windows created' "$data/updater.log"
routes_are() { [ "$(saved_routes 2>/dev/null)" = "$routes" ]; }
wait_for 10 "the saved routes" routes_are
ok "the window becomes the dashboard with both saved tabs (dashboard after ${answered} ms)"
shot 02-dashboard

quit_app
echo "PASS: a slow server gets a window at once"
