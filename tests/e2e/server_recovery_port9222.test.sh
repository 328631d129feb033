#!/bin/bash
# The real binary under Xvfb on a completed installation of the sample back
# end, with two saved dashboard tabs, when its server ends by itself (SIGKILL
# of the server alone, as a crash or the OOM killer would):
#  - every tab shows the application's own page (not the web view's error
#    page) with "Try again" and "Show diagnostic logs", and no new server
#    starts by itself;
#  - a click on "Try again" starts the server, and the same tabs come back on
#    their routes; the saved routes never change.
# Pages are read through WebKitGTK's remote inspector, the click is xdotool's.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start server_recovery 1600x1000x24
workshop=http://127.0.0.1:9222/workshop
clients=http://127.0.0.1:9222/clients

launch_env=(MERIVANE_BENCH_MARK=1)

# stand_in URL: the tab at URL shows the application's page about its server.
stand_in() { [ "$(page_eval "$1" "document.getElementById('try-again') !== null && document.getElementById('show-logs') !== null && document.title === 'Merivane'" 2>/dev/null)" = true ]; }
# dashboard_page URL: the tab at URL shows the practice's own page.
dashboard_page() { [ "$(page_eval "$1" "document.readyState === 'complete' && document.getElementById('try-again') === null && document.querySelector('nav') !== null" 2>/dev/null)" = true ]; }

port_open && fail "port 9222 is already in use; this test needs it"

"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$src/sample-backend" "$data"
echo '{"focused":1,"routes":["/workshop","/clients"]}' >"$data/last_route"

launch
wait_for 60 "the workshop tab" dashboard_page "$workshop"
wait_for 30 "the clients tab" dashboard_page "$clients"
wait_for 15 "the restore report" grep -q 'Window restore: 2/2 windows created' "$data/updater.log"
routes=$(saved_routes)
servers=$(server_pids)
[ "$(echo "$servers" | wc -w)" -eq 1 ] || fail "expected one dashboard server, found: $servers"
shot 01-dashboard

# --- the server ends by itself ------------------------------------------------
kill -KILL "$servers"
wait_for 15 "the workshop tab's stand-in" stand_in "$workshop"
wait_for 15 "the clients tab's stand-in" stand_in "$clients"
[ "$(grep -c '^\[shell\] The practice server stopped unexpectedly (signal: 9' "$tmp/app$run.err")" -eq 1 ] ||
  fail "the server's end was not reported once"
[ "$(page_eval "$clients" "document.querySelector('h1').textContent")" = '"The practice server stopped"' ] ||
  fail "the stand-in does not say the server stopped"
sleep 2
[ -z "$(server_pids)" ] || fail "a server started again by itself: $(server_pids)"
port_closed || fail "something answers on the port again"
[ "$(saved_routes)" = "$routes" ] || fail "the saved routes changed: $(saved_routes)"
ok "every tab shows the application's page about the stopped server; nothing restarts by itself"
shot 02-stopped

# --- Try again, clicked in the tab in front -------------------------------------
click_element "$(dashboard_window)" "$clients" '#try-again'
wait_for 60 "a new server" bash -c "[ -n \"\$(pgrep -f 'combined_dashboard[.]py')\" ]"
wait_for 60 "the clients tab back on its route" dashboard_page "$clients"
wait_for 30 "the workshop tab back on its route" dashboard_page "$workshop"
[ "$(echo "$(server_pids)" | wc -w)" -eq 1 ] || fail "expected one dashboard server after Try again: $(server_pids)"
[ "$(saved_routes)" = "$routes" ] || fail "the saved routes changed: $(saved_routes)"
[ "$(page_urls | grep -c '^http://127.0.0.1:9222/')" -eq 2 ] || fail "the dashboard pages are not the same two tabs: $(page_urls)"
ok "Try again brings the same tabs back on their routes"
shot 03-back

quit_app
echo "PASS: a server that ends by itself is noticed and comes back with one click"
