#!/bin/bash
# A failing setup handler ends the process with 1 and leaves its reason to
# the caller; restart() delivers the exit events and starts the same program
# again, without the arguments of the launch it replaces.
set -uo pipefail
probe="${MERIVANE_E2E_BIN_DIR:?}/shell_lifecycle_probe"
[ -x "$probe" ] || { echo "missing $probe (build the shell_lifecycle_probe target)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1
source "$(dirname "$0")/checks.sh"

timeout 60 xvfb-run -a "$probe" --failing-setup > "$tmp/fail.out" 2> "$tmp/fail.err"; status=$?
[ $status -eq 1 ]; check $? "a failing setup ends the process with 1 (got $status)"
grep -qx "start error: Could not resolve app data dir" "$tmp/fail.out"
check $? "the shell keeps the setup error for its caller"
! grep -q "error while running" "$tmp/fail.err"
check $? "the library prints no fatal message of its own"
! grep -q "run:Ready" "$tmp/fail.out"; check $? "no Ready after a failed setup"

timeout 60 xvfb-run -a "$probe" --restart "a b" c > "$tmp/restart.out" 2> "$tmp/restart.err"; status=$?
[ $status -eq 0 ]; check $? "the restarted process ends with 0 (got $status)"
expected=$'run:Ready\nrun:ExitRequested\nrun:Exit\nrun:Ready\nstarted with: \nrun:ExitRequested\nrun:Exit'
[ "$(cat "$tmp/restart.out")" = "$expected" ]
check $? "restart delivers ExitRequested and Exit, then starts the program again, alone"
[ $failures -eq 0 ] || { echo "--- output"; cat "$tmp"/*.out "$tmp"/*.err; }
verdict
