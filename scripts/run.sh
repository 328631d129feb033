#!/usr/bin/env bash
# Starts Merivane; without a display it runs under a virtual X server so the
# application still starts (and can be looked at with a screenshot).
set -euo pipefail
bin="$1"; shift || true
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$bin" "$@"
fi
echo "No display: running under Xvfb (xvfb-run)." >&2
exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- "$bin" "$@"
