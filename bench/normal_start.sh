#!/bin/bash
# Normal-start benchmark only: the normal-start part of bench/startup.sh (time
# to the restored dashboard page's load-finished, shell peak RSS and total RSS
# of the shell and its descendants, against the bare WebKitGTK floor, then
# the total RSS with one and with five dashboard tabs).
#
# Usage: bench/normal_start.sh [runs (default 5)] [merivane binary (default build/merivane)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/startup.sh" "${1:-5}" "${2:-}" normal-start
