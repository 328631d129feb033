#!/usr/bin/env bash
# Builds the threaded integration tests (server supervision, window restore,
# update flow, setup pipeline, server groups) with ThreadSanitizer and runs
# them; any report fails the run. AddressSanitizer and
# UndefinedBehaviorSanitizer run over every unit and integration test in the
# clang build (scripts/clang-tests.sh).
#
#   scripts/sanitizer-tests.sh [tsan-build-dir]     (default: build-tsan)
#   JOBS   parallel compile and test jobs (default 2)
#
# As root, the run happens in a private network namespace: the tests that
# bind the dashboard port cannot meet another run's server there.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tsan_build=${1:-build-tsan}
jobs=${JOBS:-2}
threaded='^(startup_port9222|dashboard_windows|update_flow|update_startup_port9222|setup_pipeline|server_group_port9222)_test$'

# In namespaces of their own where the system allows it (tests/support/isolated.sh).
isolated=()
if "$root/tests/support/isolated.sh" --check; then isolated=("$root/tests/support/isolated.sh"); fi

supp="$root/tests/sanitizers/tsan.supp"
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:exitcode=66${TSAN_EXTRA:+:$TSAN_EXTRA}"
[ -s "$supp" ] && export TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$supp"

echo "== ThreadSanitizer: threaded integration tests"
# Line tables are all a report's stacks need; full debug information made
# each file's compile about two fifths longer.
cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" \
  -DMERIVANE_GTK=OFF -DMERIVANE_SANITIZE=thread -DMERIVANE_TESTS_MATCHING="$threaded" >/dev/null
cmake --build "$tsan_build" -j"$jobs"
(cd "$tsan_build" && "${isolated[@]}" ctest --output-on-failure -j"$jobs" --timeout 900)
