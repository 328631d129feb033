#!/usr/bin/env bash
# Runs a test in a network namespace of its own, with only its own loopback
# up: the dashboard port, the update server's port and abstract sockets are
# the test's alone, so tests that bind port 9222 need not take turns.
#
#   tests/support/isolated.sh [--private-tmp] command [args...]
#   tests/support/isolated.sh --check     exit 0 when this system allows it
#
# --private-tmp gives the test its own /tmp too (a fresh tmpfs): X display
# numbers and their lock files, D-Bus session sockets. What the test needs of
# the shared /tmp stays in view: a checkout or build that lives there (the
# folder under /tmp holding the working directory, this script, an absolute
# argument, or a path in MERIVANE_SOURCE_DIR, MERIVANE_BIN,
# MERIVANE_E2E_BIN_DIR or MERIVANE_RELEASE_BUILD_DIR) is mounted back in
# place. The command replaces the wrapper's process (exec), so a time-out's
# signal reaches the test.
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

# The folders directly under /tmp that the test reaches through.
keep=()
if [ "$private_tmp" = 1 ]; then
  for p in "$PWD" "${BASH_SOURCE[0]}" "$@" "${MERIVANE_SOURCE_DIR:-}" "${MERIVANE_BIN:-}" \
    "${MERIVANE_E2E_BIN_DIR:-}" "${MERIVANE_RELEASE_BUILD_DIR:-}"; do
    [[ $p == /* ]] || [ "$p" = "${BASH_SOURCE[0]}" ] || continue
    p=$(realpath -m -- "$p")
    [[ $p == /tmp/?* ]] || continue
    rest=${p#/tmp/}
    top=/tmp/${rest%%/*}
    [ -d "$top" ] || continue
    [[ " ${keep[*]} " == *" $top "* ]] || keep+=("$top")
  done
fi

# shellcheck disable=SC2016
exec unshare -n -m --propagation private bash -c '
  ip link set lo up || { echo "isolated: cannot bring up the loopback interface" >&2; exit 1; }
  if [ "$0" = 1 ]; then
    # The shared /tmp stays reachable through a descriptor while the
    # folders to keep are mounted back from it.
    exec 3</tmp
    mount -t tmpfs -o mode=1777 tmpfs /tmp || { echo "isolated: cannot mount a private /tmp" >&2; exit 1; }
    while [ "$1" != -- ]; do
      mkdir -p "$1" && mount --no-canonicalize --bind "/proc/self/fd/3/${1#/tmp/}" "$1" ||
        { echo "isolated: cannot keep $1 in view" >&2; exit 1; }
      shift
    done
    exec 3<&-
  fi
  shift
  exec "$@"' "$private_tmp" "${keep[@]}" -- "$@"
