#!/bin/bash
# The real binary under Xvfb with the sample back end and the offline uv
# stand-in, in a temporary home: a first launch runs setup, the practice form
# is filled and saved, the dashboard opens on the workshop and the setup window
# hides; Ctrl+T opens a second tab, which is navigated; after quitting, the
# next launch brings both tabs back with the second in front; no server
# process outlives either run.
#
# Pages are driven through WebKitGTK's remote inspector, keys with xdotool.
# Screenshots go to /tmp/merivane-shots/dashboard_restore.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start dashboard_restore 1600x1000x24

# The sample back end's support address, which its pages show only when set.
launch_env=(MERIVANE_BENCH_MARK=1 MERIVANE_SUPPORT_EMAIL=support@practice.test)

quit_app() {
  local servers
  servers=$(server_pids)
  [ -n "$servers" ] || fail "no dashboard server was running before quit"
  kill -TERM "$app_pid"
  local end=$((SECONDS + 20)) status=0
  while kill -0 "$app_pid" 2>/dev/null; do
    [ $SECONDS -lt $end ] || fail "the application did not end within 20 s of SIGTERM"
    sleep 0.2
  done
  wait "$app_pid" || status=$?
  [ "$status" -eq 0 ] || fail "the application ended with status $status"
  app_pid=""
  for pid in $servers; do
    if kill -0 "$pid" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then
      fail "dashboard server $pid outlived the application"
    fi
  done
  [ -z "$(server_pids)" ] || fail "a dashboard server is still running: $(server_pids)"
  wait_for 5 "port 9222 to close" port_closed
}

# The saved windows, as "focused route route ...".
saved_focus_and_routes() {
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["focused"], *d["routes"])' "$data/last_route"
}

# The label of the one visible top-level dashboard window.
dashboard_windows() { xdotool search --onlyvisible --name '(^| — )Merivane$' 2>/dev/null || true; }
setup_visible() { [ -n "$(xdotool search --onlyvisible --name '^Merivane — (Setup|Access Code|Claude Code)$' 2>/dev/null)" ]; }
setup_hidden() { ! setup_visible; }
routes_are() { [ "$(saved_focus_and_routes 2>/dev/null)" = "$1" ]; }
visibility_is() { [ "$(page_eval "$1" 'document.visibilityState' 2>/dev/null)" = "\"$2\"" ]; }

port_open && fail "port 9222 is already in use; this test needs it"

# --- first launch: setup, the practice form, the dashboard ----------------
launch
wait_for 30 "the setup page" has_page merivane-app://app/index.html
wait_for 30 "the setup window to show" setup_visible
wait_for 180 "the practice form" screen_shown config-screen
shot 01-setup-form

save_practice_form
# Without an access code the page asks once more; the user goes on without one.
wait_for 15 "the no-key screen" screen_shown nokey-screen
shot 02-no-key
page_eval merivane-app://app/index.html "document.getElementById('open-btn').click(); true" >/dev/null

wait_for 90 "the dashboard on /workshop" has_page http://127.0.0.1:9222/workshop
wait_for 30 "the dashboard page to finish loading" page_loaded http://127.0.0.1:9222/workshop
wait_for 15 "the setup window to hide" setup_hidden
[ -f "$data/setup_complete" ] || fail "setup_complete was not written"
[ "$(saved_focus_and_routes)" = "0 /workshop" ] || fail "last_route after setup: $(saved_focus_and_routes)"
shot 03-dashboard

# --- a second tab with Ctrl+T, navigated to the client list ---------------
win=$(dashboard_windows)
[ "$(echo "$win" | wc -w)" -eq 1 ] || fail "expected one dashboard window, found: $win"
xdotool windowfocus --sync "$win"
sleep 0.3
xdotool key --clearmodifiers ctrl+t
wait_for 20 "the new tab" has_page http://127.0.0.1:9222/
page_eval http://127.0.0.1:9222/ "location.assign('/clients'); true" >/dev/null
wait_for 20 "the new tab on /clients" has_page http://127.0.0.1:9222/clients
wait_for 10 "last_route to hold both tabs" routes_are "1 /workshop /clients"
[ "$(echo "$(dashboard_windows)" | wc -w)" -eq 1 ] || fail "the new tab opened a window of its own"
shot 04-two-tabs

quit_app
[ "$(saved_focus_and_routes)" = "1 /workshop /clients" ] || fail "quitting changed last_route: $(saved_focus_and_routes)"

# --- the next launch restores both tabs, the second in front --------------
launch
wait_for 60 "the restored workshop tab" has_page http://127.0.0.1:9222/workshop
wait_for 30 "the restored clients tab" has_page http://127.0.0.1:9222/clients
wait_for 15 "the restore report" grep -q 'Window restore: 2/2 windows created' "$data/updater.log"
wait_for 15 "the clients tab in front" visibility_is http://127.0.0.1:9222/clients visible
visibility_is http://127.0.0.1:9222/workshop hidden || fail "the workshop tab is in front too"
[ "$(echo "$(dashboard_windows)" | wc -w)" -eq 1 ] || fail "the restored tabs are not in one window"
setup_visible && fail "the setup window showed on a normal start"
[ "$(saved_focus_and_routes)" = "1 /workshop /clients" ] || fail "last_route after the restore: $(saved_focus_and_routes)"
shot 05-restored

# --- links: the page's own handler, and blank-target links as tabs ---------
# Dashboard pages send links to the browser from a click handler on the page
# body; the sample back end has none, so one is added here that records what
# it sees. The injected link script must keep blank-target web links from it,
# and leave mail links to it.
page_eval http://127.0.0.1:9222/clients "window.bodySaw = [];
  document.body.addEventListener('click', function (e) {
    var a = e.target.closest('a'); window.bodySaw.push(a ? a.getAttribute('href') : null); e.preventDefault(); });
  true" >/dev/null

# A real click: the web view honours new-window requests only from a user's
# gesture.
click_link() { click_element "$(dashboard_windows)" "$1" "$2"; }

body_saw() { [ "$(page_eval http://127.0.0.1:9222/clients 'window.bodySaw.join(",")')" = "\"$1\"" ]; }

click_link http://127.0.0.1:9222/clients 'footer a[href^=mailto]'
wait_for 10 "the page's handler to see the mail link" body_saw "mailto:support@practice.test"
click_link http://127.0.0.1:9222/clients 'footer a[target=_blank][href=\"/help\"]'
wait_for 20 "the help tab" has_page http://127.0.0.1:9222/help
wait_for 10 "last_route to gain the help tab" routes_are "2 /workshop /clients /help"
[ "$(echo "$(dashboard_windows)" | wc -w)" -eq 1 ] || fail "the link opened a window of its own"
visibility_is http://127.0.0.1:9222/help visible || fail "the help tab is not in front"
body_saw "mailto:support@practice.test" || fail "the page's own handler saw the blank-target link"
shot 06-link-tab

quit_app
echo "PASS: first launch, a second tab, quit and restore; no server left behind"
