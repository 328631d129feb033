#!/bin/bash
# The real binary under Xvfb while the Claude Code wizard's test waits for a
# `claude` that takes 20 s to answer: the main loop stays free, so a second
# launch is handed over within a second and the setup page still answers
# script evaluation; the test's answer then reaches the wizard. A second test
# still running at SIGTERM does not hold the exit: the application ends at
# once, in order, and takes that `claude` with it.
#
# Pages are driven through WebKitGTK's remote inspector.
set -uo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
[ -x "$bin" ] || { echo "missing $bin (build the merivane target)"; exit 1; }

if [ -z "${WIZARD_E2E_INNER:-}" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/home" "$tmp/data" "$tmp/cache" "$tmp/config" "$tmp/bin"
  mkdir -m 700 "$tmp/run"
  # The slow `claude`: it notes when it starts and ends, and answers the
  # wizard's test prompt after 20 s.
  cat > "$tmp/bin/claude" <<EOF
#!/bin/sh
echo \$\$ >> "$tmp/claude.started"
[ "\$1" = --version ] && { echo "2.0.14 (Claude Code)"; exit 0; }
sleep 20
echo "handshake is working"
echo \$\$ >> "$tmp/claude.ended"
EOF
  chmod +x "$tmp/bin/claude"
  export PATH="$tmp/bin:$PATH"
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
  export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1 MERIVANE_BENCH_MARK=1 WIZARD_E2E_INNER="$tmp"
  timeout 240 xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- bash "$0"
  exit $?
fi

tmp="$WIZARD_E2E_INNER"
setup_url=merivane-app://app/index.html
inspector_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
app_pid=""
source "$(dirname "$0")/checks.sh"

cleanup() { [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null; true; }
trap cleanup EXIT

inspect() { node --experimental-websocket --no-warnings "$src/tests/e2e/dashboard_inspector.mjs" "$inspector_port" "$@"; }
page_eval() { inspect eval "$setup_url" "$1"; }
has_setup_page() { inspect list 2>/dev/null | grep -qF "\"url\":\"$setup_url\""; }
now_ms() { date +%s%3N; }
lines() { [ -f "$1" ] && wc -l < "$1" || echo 0; }

wait_for() {  # wait_for <seconds> <command...>
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}

# Clicks the wizard's "test" button, as the user does on its last check.
click_test() { page_eval "document.getElementById('btn-validate').click(); true" > /dev/null; }
status_text() { page_eval "document.getElementById('validate-status').textContent"; }

WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector_port" "$bin" 2> "$tmp/app.err" &
app_pid=$!
wait_for 60 has_setup_page; check $? "the setup page is up"
wait_for 30 grep -q "page load finished: setup" "$tmp/app.err"; check $? "the setup page finished loading"

click_test; check $? "the wizard's test is started"
wait_for 10 test "$(lines "$tmp/claude.started")" -ge 1; check $? "the slow claude runs"
[ "$(page_eval "document.getElementById('btn-validate').disabled")" = true ]
check $? "the test button is disabled while the test runs"

# A start that does no hand-over, to tell the hand-over from the cost of
# starting a process on a busy machine.
t0=$(now_ms)
"$bin" --version > /dev/null
baseline=$(($(now_ms) - t0))
t0=$(now_ms)
timeout 20 "$bin" 2> "$tmp/second.err"; status=$?
took=$(($(now_ms) - t0))
check $status "a second launch hands over and ends with 0 while claude runs"
# A busy main loop would leave the launch without an answer for 5 s.
! grep -q "has not answered yet" "$tmp/second.err"; check $? "the running instance answers the hand-over at once"
[ $((took - baseline)) -lt 1000 ]; check $? "the hand-over takes under a second (${took} ms; a --version start: ${baseline} ms)"

t0=$(now_ms)
answer=$(page_eval "document.title + ' ' + (6 * 7)"); status=$?
took=$(($(now_ms) - t0))
[ $status -eq 0 ] && [[ "$answer" == *" 42\"" ]]
check $? "the setup page answers script evaluation (${answer:-nothing}, ${took} ms with the inspector client's start)"
[ "$(lines "$tmp/claude.ended")" -eq 0 ]; check $? "all of that happened while claude was still running"

wait_for 40 bash -c "[ \"\$(node --experimental-websocket --no-warnings '$src/tests/e2e/dashboard_inspector.mjs' $inspector_port eval '$setup_url' \"document.getElementById('validate-status').textContent\")\" != '\"Running (may take 10–30 seconds)…\"' ]"
text=$(status_text)
[[ "$text" == *"✓ handshake is working"* ]]; check $? "the wizard shows the test's answer when claude ends ($text)"
[ "$(page_eval "document.getElementById('btn-validate').disabled")" = false ]; check $? "the test button is enabled again"

# Quit while another test runs: the exit does not wait for claude.
click_test
wait_for 10 test "$(lines "$tmp/claude.started")" -ge 2; check $? "a second test is running"
running=$(tail -n 1 "$tmp/claude.started")
t0=$(now_ms)
kill -TERM "$app_pid"
status=timeout
for _ in $(seq 1 100); do
  if ! kill -0 "$app_pid" 2>/dev/null; then wait "$app_pid"; status=$?; break; fi
  sleep 0.1
done
took=$(($(now_ms) - t0))
app_pid=""
[ "$status" = 0 ]; check $? "SIGTERM during a test ends the application with 0 (got $status)"
[ "$took" -lt 5000 ]; check $? "the exit is not held by the running test (${took} ms)"
sleep 0.3
if kill -0 "$running" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$running/status" 2>/dev/null; then
  check 1 "the running claude ended with the application"
else
  check 0 "the running claude ended with the application"
fi

check_no_toolkit_warnings "$tmp"/*.err
verdict
