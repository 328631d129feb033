#!/usr/bin/env bash
# Runs a test in a network namespace of its own, with only its own loopback
# up: the dashboard port, the update server's port and abstract sockets are
# the test's alone, so tests that bind port 9222 need not take turns.
#
#   tests/support/isolated.sh [--private-tmp] command [args...]
#   tests/support/isolated.sh --check     exit 0 when this system allows it
#
# --private-tmp gives the test its own /tmp too (a fresh tmpfs): X display
# numbers and their lock files, D-Bus session sockets. The command replaces
# the wrapper's process (exec), so a time-out's signal reaches the test.
set -euo pipefail

if [ "${1:-}" = --check ]; then
  command -v unshare >/dev/null && command -v ip >/dev/null &&
    unshare -n -m --propagation private sh -c 'ip link set lo up && mount -t tmpfs tmpfs /tmp' 2>/dev/null
  exit
fi

private_tmp=0
if [ "${1:-}" = --private-tmp ]; then
  private_tmp=1
  shift
fi
[ $# -gt 0 ] || { echo "isolated: no command given" >&2; exit 2; }

# shellcheck disable=SC2016
exec unshare -n -m --propagation private bash -c '
  ip link set lo up || { echo "isolated: cannot bring up the loopback interface" >&2; exit 1; }
  if [ "$0" = 1 ]; then
    mount -t tmpfs -o mode=1777 tmpfs /tmp || { echo "isolated: cannot mount a private /tmp" >&2; exit 1; }
  fi
  exec "$@"' "$private_tmp" "$@"
