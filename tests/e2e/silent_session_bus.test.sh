#!/bin/bash
# The real binary under Xvfb with a session bus that takes connections and
# never answers (as a wedged bus daemon does): GTK and WebKit would wait on it
# from the main thread without end, so the application asks it first, with a
# limit, leaves it out, says so on stderr, and the setup window opens. A
# SIGTERM still ends it promptly.
#
# Pages are driven through WebKitGTK's remote inspector.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start silent_session_bus 1280x900x24
silent_pid=""

cleanup() {
  end_app
  if [ -n "$silent_pid" ]; then kill -KILL "$silent_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# Accepts every connection and reads nothing: the client's greeting is never
# answered.
python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(64)
print("ready", flush=True)
held = []
while True:
    held.append(s.accept()[0])
' "$tmp/silent-bus" >"$tmp/silent.out" &
silent_pid=$!
wait_for 10 "the silent bus" grep -q ready "$tmp/silent.out"

launch_env=(DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/silent-bus")
launch
wait_for 60 "the setup page" has_page "$setup_page"
wait_for 30 "the setup page to finish loading" page_loaded "$setup_page"
shot 01-setup-without-bus
grep -q "the desktop's session bus took the connection but did not answer" "$tmp/app$run.err" ||
  fail "stderr does not say that the session bus was left out"
ok "a session bus that never answers is left out, said on stderr, and the setup window opens"

kill -TERM "$app_pid"
end=$((SECONDS + 20))
while kill -0 "$app_pid" 2>/dev/null; do
  [ $SECONDS -lt $end ] || fail "the application did not end within 20 s of SIGTERM"
  sleep 0.2
done
app_pid=""
ok "SIGTERM ends it"
echo "PASS"
