#!/bin/bash
# The Shell's shared rules on the GTK backend, which needs a display (the same
# cases run on the headless backend without one).
set -euo pipefail
test_bin="${MERIVANE_E2E_BIN_DIR:?}/shell_rules_gtk_test"
[ -x "$test_bin" ] || { echo "missing $test_bin (build the shell_rules_gtk_test target)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1
out=$(timeout 60 xvfb-run -a dbus-run-session -- "$test_bin" --gtest_filter='Backends/ShellRules.*/gtk' 2>&1) || {
  echo "$out"
  exit 1
}
echo "$out"
if echo "$out" | grep -q "SKIPPED"; then echo "FAIL: the GTK cases were skipped under Xvfb"; exit 1; fi
