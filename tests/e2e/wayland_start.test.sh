#!/bin/bash
# The real binary on a Wayland display (weston's headless backend): the
# first launch shows its setup window there, a second launch carrying an
# activation token hands it over and ends, and the first instance shows its
# window with that token. And a start that fails without a terminal and
# without any display: the sentence reaches the desktop's notification
# server (a stand-in on the session bus) instead of only standard error.
#
# What is observable: weston's headless backend has no screen to look at,
# and weston 10 offers no activation protocol, so it cannot say whether it
# would have raised the window. The test checks what the application does:
# the token arrives in the first instance (its log line, written when the
# token is handed to the window about to be presented) and is then used for
# exactly one window.
set -uo pipefail
bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"

if [ -z "${MERIVANE_E2E_INNER:-}" ]; then
  command -v weston >/dev/null || { echo "FAIL weston is not installed"; exit 1; }
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -m 700 "$tmp/run"
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
  export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1 MERIVANE_BENCH_MARK=1 MERIVANE_E2E_INNER="$tmp"
  unset DISPLAY WAYLAND_DISPLAY
  timeout 240 dbus-run-session -- bash "$0"
  exit $?
fi

tmp="$MERIVANE_E2E_INNER"
source "$(dirname "$0")/checks.sh"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; }
trap cleanup EXIT

weston --backend=headless-backend.so --socket=merivane-wl --idle-time=0 --width=1280 --height=900 \
  > "$tmp/weston.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -S "$XDG_RUNTIME_DIR/merivane-wl" ] && break; sleep 0.1; done
[ -S "$XDG_RUNTIME_DIR/merivane-wl" ]; check $? "weston's headless compositor listens"
[ -S "$XDG_RUNTIME_DIR/merivane-wl" ] || { cat "$tmp/weston.log"; verdict; exit 1; }

export WAYLAND_DISPLAY=merivane-wl GDK_BACKEND=wayland WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1

# The first launch brings a token of its own; it is used for its first window.
XDG_ACTIVATION_TOKEN=first-launch-token "$bin" < /dev/null 2> "$tmp/first.log" &
pid=$!
pids+=("$pid")
for _ in $(seq 1 300); do
  grep -q "page load finished: setup" "$tmp/first.log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "page load finished: setup" "$tmp/first.log"
check $? "the first launch shows its setup page on the Wayland display"
grep -q "page load finished: setup" "$tmp/first.log" || { tail -30 "$tmp/first.log"; verdict; exit 1; }
[ "$(grep -c "showed a window with the launch's activation token" "$tmp/first.log")" = 1 ]
check $? "the first launch's own token went to its first window"

XDG_ACTIVATION_TOKEN=second-launch-token timeout 20 "$bin" < /dev/null 2> "$tmp/second.log"
check $? "a second launch with a token hands over and ends with 0"
for _ in $(seq 1 100); do
  [ "$(grep -c "showed a window with the launch's activation token" "$tmp/first.log")" = 2 ] && break
  sleep 0.1
done
[ "$(grep -c "showed a window with the launch's activation token" "$tmp/first.log")" = 2 ]
check $? "the first instance presented its window with the second launch's token"

# A plain second launch (no token) still brings the window back, without a token line.
timeout 20 "$bin" < /dev/null 2> "$tmp/third.log"
check $? "a second launch without a token hands over and ends with 0"
sleep 1
[ "$(grep -c "showed a window with the launch's activation token" "$tmp/first.log")" = 2 ]
check $? "no token was made up for a launch that brought none"
# The toolkit has nothing to complain of on Wayland either, but for what
# weston's headless backend brings on itself: it has no seat, no keyboard
# and no pointer for GDK to ask about.
for f in first second third; do
  grep -v -E "assertion 'GDK_IS_SEAT \(seat\)'|assertion 'GDK_IS_DEVICE \(device\)'" "$tmp/$f.log" >"$tmp/$f.own"
done
check_no_toolkit_warnings "$tmp/first.own" "$tmp/second.own" "$tmp/third.own"
kill -0 "$pid" 2>/dev/null; check $? "the first instance keeps running"
kill -TERM "$pid"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null; check $? "the first instance ends on SIGTERM"

# A failed start without a terminal or any display: a notification.
/usr/bin/python3 "$src/tests/e2e/notification_server.py" "$tmp/notified.jsonl" > "$tmp/server.out" &
pids+=($!)
for _ in $(seq 1 100); do grep -q ready "$tmp/server.out" 2>/dev/null && break; sleep 0.1; done
# The instance socket's folder cannot be made: the start fails before any window.
env -u WAYLAND_DISPLAY -u GDK_BACKEND XDG_RUNTIME_DIR=/proc/merivane-none timeout 20 "$bin" < /dev/null 2> "$tmp/failed.log"
status=$?
[ "$status" = 1 ]; check $? "a start that cannot work ends with 1 (got $status)"
grep -q "error while running the application" "$tmp/failed.log"; check $? "standard error still says why"
for _ in $(seq 1 50); do [ -s "$tmp/notified.jsonl" ] && break; sleep 0.1; done
python3 - "$tmp/notified.jsonl" <<'EOF'
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1])]
assert len(calls) == 1, calls
c = calls[0]
assert c["summary"] == "Merivane could not start.", c
assert "/proc/merivane-none" in c["body"], c
assert c["hints"].get("desktop-entry") == "merivane", c
assert c["app_name"] == "Merivane", c
EOF
check $? "without a display the sentence went to the notification server"

# A failed start where GTK can open the display: a dialog, which waits to be
# closed, and no notification. (Weston's headless backend shows nothing to
# look at: what is checked is that the program waits with its sentence on
# standard error and sent nothing to the notification server.)
: > "$tmp/notified.jsonl"
wayland_socket="$XDG_RUNTIME_DIR/merivane-wl"
XDG_RUNTIME_DIR=/proc/merivane-none WAYLAND_DISPLAY="$wayland_socket" "$bin" < /dev/null 2> "$tmp/dialog.log" &
dialog_pid=$!
pids+=("$dialog_pid")
sleep 3
kill -0 "$dialog_pid" 2>/dev/null; check $? "with a display, the failed start waits on its dialog"
kill -0 "$dialog_pid" 2>/dev/null || grep -v dbus-daemon "$tmp/dialog.log" | tail -5
grep -q "error while running the application" "$tmp/dialog.log"; check $? "and standard error says why"
[ ! -s "$tmp/notified.jsonl" ]; check $? "and no notification is sent"
kill "$dialog_pid" 2>/dev/null

# With a terminal on standard input, standard error is enough: nothing is sent.
if command -v script >/dev/null; then
  : > "$tmp/notified.jsonl"
  script -qec "env -u WAYLAND_DISPLAY -u GDK_BACKEND XDG_RUNTIME_DIR=/proc/merivane-none '$bin'" /dev/null > /dev/null 2>&1
  sleep 1
  [ ! -s "$tmp/notified.jsonl" ]; check $? "a start from a terminal sends no notification"
fi
verdict
