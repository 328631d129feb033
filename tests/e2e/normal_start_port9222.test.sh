#!/bin/bash
# A normal start of the real binary under Xvfb, on a completed installation of
# the sample back end in a temporary home (prepared with the steps setup
# takes), with two saved dashboard tabs:
#  - both tabs come back, served by one shared web process, and the hidden
#    setup window's page is never loaded;
#  - what a crash of that shared process does: every tab loses its page; the
#    menu's Reload brings each one back on its route;
#  - the tray's "Add access code…" loads the setup page at once, on the
#    access-code screen;
#  - after a new start, a merivane: link handed over by a second launch
#    reaches the setup page at once, with its code in the field.
# Pages are driven through WebKitGTK's remote inspector, keys with xdotool.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start normal_start 1600x1000x24
workshop=http://127.0.0.1:9222/workshop
clients=http://127.0.0.1:9222/clients

launch_env=(MERIVANE_BENCH_MARK=1)

# The application's web processes (the network process is not one of them).
web_processes() { web_processes_of "$app_pid"; }
loaded_setup_page() { grep -q 'page load finished: setup' "$tmp/app$run.err"; }
err_has() { grep -qF "$1" "$tmp/app$run.err"; }
# Keys to the dashboard window, as the user presses them there.
keys_to_dashboard() {
  local w
  w=$(dashboard_window)
  [ -n "$w" ] || fail "no dashboard window on screen"
  xdotool windowactivate --sync "$w" 2>/dev/null || xdotool windowfocus --sync "$w"
  xdotool key --clearmodifiers "$@"
}

port_open && fail "port 9222 is already in use; this test needs it"

# --- a completed installation, as setup leaves it -------------------------------
"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$src/sample-backend" "$data"
echo '{"focused":0,"routes":["/workshop","/clients"]}' >"$data/last_route"

# --- 1. both tabs, one web process, no setup page ---------------------------------
launch
wait_for 60 "the workshop tab" has_page "$workshop"
wait_for 30 "the clients tab" has_page "$clients"
sleep 2
loaded_setup_page && fail "a normal start loaded the setup page"
has_page "$setup_page" && fail "the setup page is among the inspector's pages"
ok "a normal start restores both tabs and loads no setup page"
[ "$(web_processes | wc -l)" -eq 1 ] || fail "expected one web process for the two tabs, found: $(web_processes | tr '\n' ' ')"
ok "the two dashboard tabs share one web process"
shot 01-normal-start

# --- 2. a crash of the shared web process -------------------------------------------
kill -KILL "$(web_processes)"
wait_for 15 "both tabs to report the crash" \
  bash -c "grep -q 'the web process of main crashed' '$tmp/app$run.err' && grep -q 'the web process of main-1 crashed' '$tmp/app$run.err'"
kill -0 "$app_pid" || fail "the application ended with its web process"
ok "a crash of the shared web process takes every dashboard tab's page; the application stays"
shot 02-after-crash
# Reload in the front tab, then in the other.
keys_to_dashboard ctrl+r
wait_for 20 "the front tab back after Reload" has_page "$workshop"
keys_to_dashboard ctrl+Page_Down
sleep 0.5
keys_to_dashboard ctrl+r
wait_for 20 "the other tab back after Reload" has_page "$clients"
wait_for 20 "the workshop page to load again" page_loaded "$workshop"
wait_for 20 "the clients page to load again" page_loaded "$clients"
ok "Reload brings each tab back on its route"
shot 03-after-reload

# --- 3. the tray's access-code item ---------------------------------------------------
tray_click "Add access code…" || fail "the tray item is not there"
wait_for 15 "the setup page" has_page "$setup_page"
wait_for 15 "the access-code screen" screens_are apikey-screen
ok "the tray's access-token item loads the setup page at once, on the access-code screen"
shot 04-tray-access-token
quit_app

# --- 4. a link handed over by a second launch -------------------------------------------
launch
wait_for 60 "the workshop tab" has_page "$workshop"
loaded_setup_page && fail "the second normal start loaded the setup page"
"$bin" 'merivane://token/CODE-FROM-A-LINK' >/dev/null 2>&1 || fail "the second launch failed"
wait_for 15 "the setup page" has_page "$setup_page"
wait_for 15 "the access-code screen" screens_are apikey-screen
wait_for 10 "the code on the access-code screen" field_is apikey-code CODE-FROM-A-LINK
ok "a link reaches the unloaded setup page at once, with its code"
shot 05-link
quit_app
echo "PASS: normal start"
