#!/bin/bash
# Start-up benchmark, first run only: the first-run part of bench/startup.sh
# (time to the setup page's load-finished, shell peak RSS and total RSS of
# the shell and its descendants, against the bare WebKitGTK floor).
#
# Usage: bench/run_startup.sh [runs (default 5)] [merivane binary (default build/merivane)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/startup.sh" "${1:-5}" "${2:-}" first-run
