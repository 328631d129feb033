#!/bin/bash
# The page bridge refuses every sender but the application's own pages: a
# cross-origin frame in the setup page, a page of another origin in a
# dashboard window, and an application page in a window without the grant.
set -euo pipefail
probe="${MERIVANE_E2E_BIN_DIR:?}/bridge_security_probe"
pages="${MERIVANE_SOURCE_DIR:?}/tests/e2e/bridge_pages"
[ -x "$probe" ] || { echo "missing $probe (build the bridge_security_probe target)"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1
exec timeout 120 xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$probe" "$pages"
