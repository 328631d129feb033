#!/bin/bash
# The real binary's life cycle on a first run: --version and --help without a
# display, a second launch handing over to the running instance and ending
# with 0, Quit from the tray menu (clicked over D-Bus, as a panel would),
# SIGTERM taking the same orderly path, and a start after a crash that left
# its socket behind.
set -uo pipefail
bin="${MERIVANE_BIN:?}"

if [ -z "${MERIVANE_E2E_INNER:-}" ]; then
  out=$(env -u DISPLAY "$bin" --version) || { echo "FAIL --version exited $?"; exit 1; }
  [ "$out" = "Merivane 0.1.1078" ] || { echo "FAIL --version printed: $out"; exit 1; }
  env -u DISPLAY "$bin" --help | grep -q -- "--new-tab" || { echo "FAIL --help lacks --new-tab"; exit 1; }
  echo "ok   --version and --help answer without a display"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -m 700 "$tmp/run"
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
  export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1 MERIVANE_BENCH_MARK=1 MERIVANE_E2E_INNER="$tmp"
  timeout 240 xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- bash "$0"
  exit $?
fi

tmp="$MERIVANE_E2E_INNER"
sock="$XDG_RUNTIME_DIR/care.merivane.app.sock"
source "$(dirname "$0")/checks.sh"

start_app() {  # start_app <log>; sets pid; waits for the setup page
  "$bin" 2> "$1" &
  pid=$!
  for _ in $(seq 1 300); do
    grep -q "page load finished: setup" "$1" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

wait_exit() {  # wait_exit <pid> <seconds>; sets status to the exit status
  status=timeout
  for _ in $(seq 1 $(($2 * 10))); do
    if ! kill -0 "$1" 2>/dev/null; then wait "$1"; status=$?; return; fi
    sleep 0.1
  done
}

# shellcheck source=app_kit.sh
. "${MERIVANE_SOURCE_DIR:?}/tests/e2e/app_kit.sh"

start_app "$tmp/first.log"; check $? "the first launch shows its setup page"
[ -S "$sock" ]; check $? "the first instance listens on its socket"
# The bundle's icons are read once the shell has started, before its first
# window: the setup window carries them (GDK leaves out of the X11 property
# the sizes that would make it too large, here the 256-pixel one).
win=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n1)
icons=$( [ -n "$win" ] && xprop -id "$win" _NET_WM_ICON 2>/dev/null | grep -o 'Icon ([0-9]* x [0-9]*)' | sort -u | xargs)
case "$icons" in *"Icon (128 x 128)"*"Icon (32 x 32)"*) true ;; *) false ;; esac
check $? "the setup window carries the bundle's icons (got: ${icons:-none})"

timeout 20 "$bin" 2> "$tmp/second.log"; status=$?
check $status "a second launch hands over and ends with 0"
kill -0 "$pid" 2>/dev/null; check $? "the first instance keeps running"
if grep -q "page load finished" "$tmp/second.log"; then check 1 "the second launch opens no window"; fi

tray_click "Quit"; check $? "the tray menu's Quit can be clicked"
wait_exit "$pid" 20
[ "$status" = 0 ]; check $? "Quit from the tray ends the application with 0 (got $status)"
[ ! -e "$sock" ]; check $? "the socket is removed at exit"

start_app "$tmp/third.log"; check $? "the application starts again"
kill -TERM "$pid"
wait_exit "$pid" 20
[ "$status" = 0 ]; check $? "SIGTERM ends the application in order with 0 (got $status)"

start_app "$tmp/crash.log"; check $? "the application starts for the crash case"
kill -KILL "$pid"; wait "$pid" 2>/dev/null
[ -S "$sock" ]; check $? "a crash leaves the socket file behind"
start_app "$tmp/after-crash.log"; check $? "the next launch replaces the stale socket and starts"
kill -INT "$pid"
wait_exit "$pid" 20
[ "$status" = 0 ]; check $? "SIGINT ends the application in order with 0 (got $status)"

check_no_toolkit_warnings "$tmp"/*.log
verdict
