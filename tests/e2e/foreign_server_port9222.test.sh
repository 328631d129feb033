#!/bin/bash
# The real binary under Xvfb, set up already (the sample back end in an
# environment that is the system's Python), with another program's web server
# on port 9222 before it starts: no window shows that program's page, the
# setup window's server-error screen names the port, and once the other
# server is gone "Try again" opens the dashboard. Then the shell is killed
# outright; the next start serves again; a quit leaves no server behind and
# server.log holds the server's output.
#
# Pages are driven through WebKitGTK's remote inspector.
# Screenshots go to /tmp/merivane-shots/foreign_server.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start foreign_server 1600x1000x24
foreign_pid=""

cleanup() {
  end_app
  if [ -n "$foreign_pid" ]; then kill -KILL "$foreign_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

any_port_page() { page_urls | grep -q '^http://127\.0\.0\.1:9222'; }
error_shown() { [ "$(setup_eval "getComputedStyle(document.getElementById('server-error-screen')).display !== 'none'" 2>/dev/null)" = true ]; }

port_open && fail "port 9222 is already in use; this test needs it"

# Set up as a finished first launch leaves it; the sample back end needs
# nothing beyond the standard library, so the environment is the system's Python.
mkdir -p "$data/venv/bin"
ln -s "$(command -v python3)" "$data/venv/bin/python"
cp "$src/sample-backend/config.example.yaml" "$data/config.yaml"
echo 1 >"$data/setup_complete"
"$src/tests/support/record_environment.sh" "$src/sample-backend" "$data"

# --- another program's server on the port --------------------------------
mkdir -p "$tmp/foreign"
echo '<title>Not the practice</title><p id="foreign">someone else</p>' >"$tmp/foreign/index.html"
python3 -m http.server 9222 --bind 127.0.0.1 --directory "$tmp/foreign" >/dev/null 2>&1 &
foreign_pid=$!
wait_for 10 "the foreign server" port_open

launch
wait_for 30 "the setup page" has_page merivane-app://app/index.html
wait_for 60 "the server-error screen" error_shown
shot 01-foreign-server
detail=$(setup_eval "document.getElementById('server-error-detail').textContent")
case "$detail" in
  '"Another program, python3, is using port 9222, which Merivane'"'"'s dashboard needs. Close that program, then choose Try again."') ;;
  *) fail "unexpected detail text: $detail" ;;
esac
more=$(setup_eval "document.getElementById('server-error-more').textContent")
[ "$more" = "\"process $foreign_pid\"" ] || fail "the process number is not under Details: $more"
lead=$(setup_eval "document.getElementById('server-error-lead').textContent")
case "$lead" in *"previous copy"*) fail "the lead blames a previous copy of Merivane: $lead" ;; esac
[ "$(setup_eval "document.activeElement.id")" = '"retry-btn"' ] || fail "Try again does not have the focus"
any_port_page && fail "a window shows a page from port 9222: $(page_urls)"
[ -z "$(server_pids)" ] || fail "the shell's own server was left running: $(server_pids)"

# "Try again" while the other program is still there: the same screen.
setup_eval "document.getElementById('retry-btn').click(); true" >/dev/null
sleep 2
any_port_page && fail "Try again showed the other program's page"
error_shown || fail "the server-error screen went away"

# --- the other program stops; Try again opens the dashboard ---------------
kill -TERM "$foreign_pid"
wait "$foreign_pid" 2>/dev/null || true
foreign_pid=""
wait_for 10 "the port to close" port_closed
setup_eval "document.getElementById('retry-btn').click(); true" >/dev/null
wait_for 90 "the dashboard on /workshop" has_page http://127.0.0.1:9222/workshop
shot 02-dashboard
[ "$(page_eval http://127.0.0.1:9222/workshop 'document.getElementById("foreign") === null')" = true ] ||
  fail "the dashboard window shows the other program's page"
[ -n "$(server_pids)" ] || fail "no dashboard server runs"

# --- the shell is killed outright; the next start serves ------------------
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
launch
wait_for 90 "the dashboard after the crash" has_page http://127.0.0.1:9222/workshop
shot 03-after-crash

# --- the tray's "Show diagnostic logs…" hands server.log to the viewer -----
# A recording handler stands in for the desktop's text viewer.
record_opens text/plain text/x-log application/octet-stream
logs_opened() { grep -q 'server\.log' "$tmp/opened.txt" 2>/dev/null; }
wait_for 20 "the tray menu" tray_click "Show diagnostic logs…"
wait_for 20 "server.log to reach the viewer" logs_opened
if grep -v 'server\.log\|updater\.log' "$tmp/opened.txt"; then fail "the viewer got something other than the two logs"; fi

# --- quit: nothing is left; the log is there ------------------------------
servers=$(server_pids)
kill -TERM "$app_pid"
end=$((SECONDS + 20))
while kill -0 "$app_pid" 2>/dev/null; do
  [ $SECONDS -lt $end ] || fail "the application did not end within 20 s of SIGTERM"
  sleep 0.2
done
app_pid=""
for pid in $servers; do
  if kill -0 "$pid" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then
    fail "dashboard server $pid outlived the application"
  fi
done
wait_for 5 "port 9222 to close" port_closed
[ -s "$data/server.log" ] || fail "server.log is missing or empty"
grep -q 'server start' "$data/server.log" || fail "server.log holds no start line"
[ "$(stat -c %a "$data/server.log")" = 600 ] || fail "server.log is not private"
echo "PASS"
