#!/bin/bash
# A merivane: link that starts the application on a completed installation
# with saved dashboard tabs: the access-code screen it asked for appears in
# the setup window, and once the restored windows are made it is still the
# window on top and the one with the keyboard focus. There is no window
# manager: what X itself says (the input focus, the stacking order of the
# root window's children) is the verdict.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start link_in_front 1600x1000x24
workshop=http://127.0.0.1:9222/workshop
clients=http://127.0.0.1:9222/clients

setup_window() { xdotool search --onlyvisible --name '^Merivane — (Setup|Access Code|Claude Code)$' 2>/dev/null | head -1; }
# The X window that has the keyboard focus, as its top-level window.
focused_window() { xdotool getwindowfocus 2>/dev/null; }
# Of the two windows given, the one higher in the root window's stacking
# order (XQueryTree lists the root's children bottom first; xwininfo prints
# them top first).
upper_of() {
  xwininfo -root -children | awk -v a="$(printf '0x%x' "$1")" -v b="$(printf '0x%x' "$2")" \
    '$1 == a || $1 == b { print $1; exit }'
}
setup_in_front() {
  local s d
  s=$(setup_window) d=$(dashboard_window)
  [ -n "$s" ] && [ -n "$d" ] || return 1
  [ "$(upper_of "$s" "$d")" = "$(printf '0x%x' "$s")" ] && [ "$(focused_window)" = "$s" ]
}
restore_done() { grep -qs 'Window restore: 2/2 windows created' "$data/updater.log"; }

port_open && fail "port 9222 is already in use; this test needs it"

# --- a completed installation with two saved tabs ------------------------------------
"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$src/sample-backend" "$data"
echo '{"focused":0,"routes":["/workshop","/clients"]}' >"$data/last_route"

# --- the link starts the application -------------------------------------------------
launch 'merivane://token/CODE-AT-A-COLD-START'
wait_for 60 "the workshop tab" has_page "$workshop"
wait_for 30 "the clients tab" has_page "$clients"
wait_for 30 "the restore's report" restore_done
wait_for 15 "the access-code screen" screens_are apikey-screen
wait_for 10 "the link's code on the access-code screen" field_is apikey-code CODE-AT-A-COLD-START
ok "the link's access-code screen and both restored tabs are there"
# The restore's last step is posted after its report: give it a moment, then
# the verdict must hold, and keep holding.
wait_for 10 "the access-code screen on top with the focus" setup_in_front
sleep 2
setup_in_front || fail "the access-code screen lost the front after the restore"
shot 01-access-code-in-front
ok "the access-code screen is above the restored dashboard window and has the keyboard focus"

# The user can still get to the dashboard: a click on it brings it forward.
xdotool windowraise "$(dashboard_window)" windowfocus --sync "$(dashboard_window)"
sleep 0.5
setup_in_front && fail "the dashboard could not be brought forward"
ok "the dashboard window still comes forward when the user asks for it"
quit_app
echo "PASS: a cold-start link's screen stays in front"
