#!/bin/bash
# What a new user meets in the first minutes, with the real binary under Xvfb,
# the sample back end and the offline uv stand-in, in a temporary home:
#  - started by a merivane: link before setup, the practice form's code field
#    holds the link's code, and the code is gone from the process's command
#    line;
#  - the Claude Code wizard, opened from the tray while setup runs, then left
#    after setup reached 100 %, shows the practice form;
#  - a plain mailto: link and a plain link to an outside site in a dashboard
#    page reach the desktop's handlers (recording handlers registered through
#    XDG_DATA_HOME/applications and mimeapps.list) and the window stays on the
#    dashboard;
#  - the setup window takes the wizard's size while the wizard is on show,
#    and its own again after;
#  - started by a link after setup, the access-code screen shows the code,
#    stays on screen while the dashboard opens, and stores the code only when
#    the user saves it; its Cancel puts the window away and stores nothing.
# Pages are driven through WebKitGTK's remote inspector, clicks with xdotool.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start first_paths 1600x1000x24
# The sample back end's guide and support links, which its pages show only
# when set.
launch_env=(MERIVANE_GUIDE_URL=https://guide.practice.test/merivane MERIVANE_SUPPORT_EMAIL=support@practice.test)

# --- the program with a uv that holds package installation until told -----
# A copy of the binary with its own uv beside it, so the test can hold setup
# mid-way and let it finish at a moment of its choosing.
mkdir -p "$tmp/bin"
cp "$bin" "$tmp/bin/merivane"
cat >"$tmp/bin/uv" <<EOF
#!/bin/bash
if [ "\$1" = pip ]; then
  for _ in \$(seq 1 600); do [ -e "$tmp/release-setup" ] && break; sleep 0.1; done
fi
exec "$(dirname "$bin")/uv" "\$@"
EOF
chmod +x "$tmp/bin/uv"
app="$tmp/bin/merivane"

# --- recording handlers for mail and web addresses ---------------------------
record_opens x-scheme-handler/mailto x-scheme-handler/http x-scheme-handler/https

is_true() { [ "$("$@" 2>/dev/null)" = true ]; }
shown() { is_true setup_eval "getComputedStyle(document.getElementById('$1')).display !== 'none' && document.getElementById('$1').offsetParent !== null"; }
status_has() { setup_eval "document.getElementById('status').textContent" 2>/dev/null | grep -qF "$1"; }
setup_visible() { [ -n "$(xdotool search --onlyvisible --name '^Merivane — (Setup|Access Code|Claude Code)$' 2>/dev/null)" ]; }
setup_gone() { ! setup_visible; }
opened_has() { grep -qxF "$1" "$tmp/opened.txt" 2>/dev/null; }
# The size of the visible window titled as the pattern says, as WIDTHxHEIGHT.
window_size() {
  local id
  id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
  [ -n "$id" ] && xdotool getwindowgeometry --shell "$id" | awk -F= '/^WIDTH/ { w = $2 } /^HEIGHT/ { h = $2 } END { print w "x" h }'
}
size_is() { [ "$(window_size "$1")" = "$2" ]; }
# The centre of the visible window titled as the pattern says, as X,Y.
window_centre() {
  local id X Y WIDTH HEIGHT SCREEN
  id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
  [ -n "$id" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$id")"
  echo "$((X + WIDTH / 2)),$((Y + HEIGHT / 2))"
}

port_open && fail "port 9222 is already in use; this test needs it"

# --- 1. started by a link before setup ------------------------------------------
launch 'merivane://token?value=CODE-AT-FIRST-LAUNCH'
wait_for 30 "the setup page" has_page "$setup_page"
if tr '\0' ' ' <"/proc/$app_pid/cmdline" | grep -q CODE-AT-FIRST-LAUNCH; then
  fail "the token is still in the command line: $(tr '\0' ' ' <"/proc/$app_pid/cmdline")"
fi
ok "the token is not in the process's command line"
wait_for 60 "setup to install the packages" status_has "Installing packages"
wait_for 10 "the code in the practice form's field" field_is api-key CODE-AT-FIRST-LAUNCH
ok "a link at launch before setup fills the form's code field"

# --- 2. the wizard from the tray in the middle of setup ----------------------
centre_before=$(window_centre '^Merivane — Setup$')
wait_for 20 "the tray menu" tray_click "Set up Claude Code (optional)…"
wait_for 15 "the wizard" screens_are wizard
shown wizard-exit || fail "the wizard offers no way back during setup"
wait_for 10 "the setup window at the wizard's size (it is $(window_size '^Merivane — Claude Code$'))" \
  size_is '^Merivane — Claude Code$' 560x640
centre_wizard=$(window_centre '^Merivane — Claude Code$')
[ "$centre_wizard" = "$centre_before" ] || fail "the setup window moved its centre from $centre_before to $centre_wizard"
import -window root "$shots/01-wizard-during-setup.png" 2>/dev/null || true
touch "$tmp/release-setup"
wait_for 90 "setup to reach 100 %" is_true setup_eval "document.getElementById('bar').style.width === '100%'"
sleep 1.5
screens_are wizard || fail "setup's end took the user out of the wizard"
setup_eval "document.getElementById('wizard-exit').click(); true" >/dev/null
wait_for 10 "the practice form after the wizard" screens_are config-screen
wait_for 10 "the form to fade in" is_true setup_eval "document.getElementById('config-screen').classList.contains('visible')"
field_is api-key CODE-AT-FIRST-LAUNCH || fail "the code from the link is not in the form"
wait_for 10 "the setup window at its own size again (it is $(window_size '^Merivane — Setup$'))" \
  size_is '^Merivane — Setup$' 480x720
shown token-field || fail "the code field is not on show"
ok "the wizard opened during setup and left after 100 % shows the practice form with the code"
import -window root "$shots/02-form-after-wizard.png" 2>/dev/null || true

setup_eval "(function () {
  function put(id, text) { document.getElementById(id).value = text; }
  put('name', 'Jane Smith'); put('business', 'Jane Smith Psychotherapy'); put('email', 'jane@example.com');
  document.getElementById('save-btn').click(); return true; })()" >/dev/null
wait_for 90 "the dashboard on /workshop" has_page http://127.0.0.1:9222/workshop
wait_for 15 "setup_complete" test -f "$data/setup_complete"
grep -q 'MERIVANE_TOKEN=CODE-AT-FIRST-LAUNCH' "$data/.env" || fail "the code was not saved with the form"
ok "saving the form stores the link's code and opens the dashboard"

# --- 3. plain links in a dashboard page -----------------------------------------
wait_for 30 "the dashboard window" test -n "$(dashboard_window)"
wait_for 30 "the dashboard page to finish loading" is_true page_eval http://127.0.0.1:9222/workshop "document.readyState === 'complete'"
sleep 0.5
click_element "$(dashboard_window)" http://127.0.0.1:9222/workshop 'footer a[href^=mailto]'
wait_for 15 "the mail link at the desktop's mail handler" opened_has mailto:support@practice.test
click_element "$(dashboard_window)" http://127.0.0.1:9222/workshop 'footer a[href^=https]'
wait_for 15 "the outside link at the desktop's browser" opened_has https://guide.practice.test/merivane
sleep 1
has_page http://127.0.0.1:9222/workshop || fail "the dashboard window left the dashboard: $(page_urls | tr '\n' ' ')"
[ "$(page_eval http://127.0.0.1:9222/workshop 'location.href')" = '"http://127.0.0.1:9222/workshop"' ] ||
  fail "the dashboard page moved"
[ "$(wc -l <"$tmp/opened.txt")" -eq 2 ] || fail "the desktop got: $(cat "$tmp/opened.txt")"
ok "a mailto: link and an outside link reach the desktop's handlers; the window stays on the dashboard"
import -window root "$shots/03-dashboard-after-links.png" 2>/dev/null || true
quit_app

# --- 4. started by a link after setup ---------------------------------------------
launch 'merivane://token/CODE-AFTER-SETUP'
wait_for 30 "the setup page" has_page "$setup_page"
wait_for 20 "the access-code screen" screens_are apikey-screen
wait_for 10 "the code on the access-code screen" field_is apikey-code CODE-AFTER-SETUP
wait_for 60 "the dashboard" has_page http://127.0.0.1:9222/workshop
sleep 1
setup_visible || fail "the access-code screen was hidden when the dashboard opened"
screens_are apikey-screen || fail "the access-code screen was replaced"
[ -n "$(xdotool search --onlyvisible --name '^Merivane — Access Code$' 2>/dev/null)" ] ||
  fail "the setup window is not titled for the access-code screen"
grep -q CODE-AFTER-SETUP "$data/.env" && fail "the code was stored before the user saved it"
ok "a link at launch after setup shows the access-code screen with the code, and stores nothing yet"
import -window root "$shots/04-access-code-after-setup.png" 2>/dev/null || true
setup_eval "document.getElementById('apikey-save').click(); true" >/dev/null
wait_for 15 "the code in .env" grep -q 'MERIVANE_TOKEN=CODE-AFTER-SETUP' "$data/.env"
ok "saving on the access-code screen stores the code"

# A second link, which the user does not want: Cancel.
env_before=$(cat "$data/.env")
"$app" 'merivane://token/CODE-NOT-WANTED' 2>/dev/null
wait_for 10 "the second code on the access-code screen" field_is apikey-code CODE-NOT-WANTED
wait_for 10 "the access-code screen on show" setup_visible
setup_eval "document.getElementById('apikey-cancel').click(); true" >/dev/null
wait_for 10 "the setup window to go" setup_gone
# The page knows its window went, so a later request does not lead back to
# a screen left behind in it.
wait_for 5 "the page to see its window hidden" is_true setup_eval "document.visibilityState === 'hidden'"
[ "$(cat "$data/.env")" = "$env_before" ] || fail "Cancel changed .env"
[ -n "$(dashboard_window)" ] || fail "the dashboard window went with the access-code screen"
ok "Cancel on the access-code screen puts the window away and stores nothing"
quit_app
echo "PASS: first paths"
