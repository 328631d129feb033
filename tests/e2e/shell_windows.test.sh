#!/bin/bash
# Windows, tabs, the menu bar's accelerators, the tray and the exit sequence
# of the GTK shell, with a session bus for the tray indicator.
set -euo pipefail
probe="${MERIVANE_E2E_BIN_DIR:?}/shell_windows_probe"
[ -x "$probe" ] || { echo "missing $probe (build the shell_windows_probe target)"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1
exec timeout 60 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$probe"
