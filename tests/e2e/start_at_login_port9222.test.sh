#!/bin/bash
# The Preferences window of the real binary under Xvfb, on a completed
# installation of the sample back end in a temporary home:
#  - the tray's "Preferences…" opens "Merivane — Preferences", and asking
#    again brings the same window (one page);
#  - "Start Merivane when I log in", clicked on the page, writes an autostart
#    entry in $XDG_CONFIG_HOME/autostart that desktop-file-validate accepts
#    and that starts this program with --background; clicked again, the entry
#    is gone;
#  - that entry's command, on a desktop with no tray host (this session bus
#    has none), opens the dashboard, as nothing else would bring it back.
# Pages are driven through WebKitGTK's remote inspector, clicks with xdotool.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start start_at_login 1600x1000x24
prefs_page=merivane-app://app/preferences.html
entry="$XDG_CONFIG_HOME/autostart/merivane.desktop"
workshop=http://127.0.0.1:9222/workshop

prefs_eval() { page_eval "$prefs_page" "$1"; }
switch_is() { [ "$(prefs_eval "document.getElementById('$1').checked" 2>/dev/null)" = "$2" ]; }
section_shown() { [ "$(prefs_eval "!document.getElementById('$1').hidden" 2>/dev/null)" = true ]; }
prefs_window() { xdotool search --onlyvisible --name '^Merivane — Preferences$' 2>/dev/null | sed -n 1p; }
windows_named() { xdotool search --onlyvisible --name "$1" 2>/dev/null | wc -l; }

port_open && fail "port 9222 is already in use; this test needs it"
"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$src/sample-backend" "$data"

# --- 1. the window, from the tray, once ------------------------------------------
launch
wait_for 60 "the dashboard" has_page "$workshop"
wait_for 20 "the tray's Preferences… item" tray_click "Preferences…"
wait_for 30 "the Preferences page" page_loaded "$prefs_page"
wait_for 20 "the Start-up section" section_shown startup-section
wait_for 10 "the Preferences window on screen" test -n "$(prefs_window)"
tray_click "Preferences…" || fail "the tray's Preferences… item went away"
sleep 1
[ "$(page_urls | grep -cxF "$prefs_page")" -eq 1 ] || fail "a second Preferences page: $(page_urls | tr '\n' ' ')"
[ "$(windows_named '^Merivane — Preferences$')" -eq 1 ] || fail "more than one Preferences window"
ok "the tray's Preferences… opens one Preferences window, and asked again brings the same one"
shot 01-preferences

# --- 2. the autostart entry ---------------------------------------------------
switch_is start-at-login false || fail "Start Merivane when I log in is on before it was chosen"
[ ! -e "$entry" ] || fail "an autostart entry before it was chosen"
click_element "$(prefs_window)" "$prefs_page" '#start-at-login'
wait_for 10 "the autostart entry" test -f "$entry"
switch_is start-at-login true || fail "the switch did not stay on"
desktop-file-validate "$entry" || fail "desktop-file-validate: $(cat "$entry")"
exec_line=$(grep '^Exec=' "$entry")
[ "$exec_line" = "Exec=\"$(readlink -f "$bin")\" --background" ] || fail "the entry's command: $exec_line"
ok "switched on, the autostart entry appears, validates and starts this program with --background"
shot 02-start-at-login
cp "$entry" "$tmp/entry.desktop"

click_element "$(prefs_window)" "$prefs_page" '#start-at-login'
wait_for 10 "the autostart entry to go" test ! -e "$entry"
switch_is start-at-login false || fail "the switch did not go off"
ok "switched off, the autostart entry is gone"
quit_app

# --- 3. the entry's command where no tray can bring Merivane back ------------------
eval "set -- $(sed -n 's/^Exec=//p' "$tmp/entry.desktop")"
app="$1"
shift
launch "$@"
wait_for 60 "the dashboard after a start at login on a desktop without a tray" has_page "$workshop"
ok "started as at login, on a desktop without a tray, Merivane opens the dashboard"
quit_app
echo "PASS start at login"
