#!/usr/bin/env bash
# Builds the unit and integration tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them all, then builds the threaded
# integration tests (server supervision, window restore, update flow, setup
# pipeline) with ThreadSanitizer and runs those. Any report fails the run.
#
#   scripts/sanitizer-tests.sh [asan-build-dir] [tsan-build-dir]
#   JOBS   parallel compile and test jobs (default 2)
#
# As root, each run happens in a private network namespace: the tests that
# bind the dashboard port cannot meet another run's server there.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
asan_build=${1:-build-asan}
tsan_build=${2:-build-tsan}
jobs=${JOBS:-2}
threaded='^(startup_port9222|dashboard_windows|update_flow|update_startup_port9222|setup_pipeline|server_group_port9222)_test$'

configure() {
  local dir=$1 sanitize=$2 matching=$3
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DMERIVANE_GTK=OFF -DMERIVANE_SANITIZE="$sanitize" -DMERIVANE_TESTS_MATCHING="$matching" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

isolated() {
  if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && "$@"' isolated "$@"
  else
    "$@"
  fi
}

run_tests() {
  local dir=$1
  (cd "$dir" && isolated ctest --output-on-failure -j"$jobs" --timeout 900)
}

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1
supp="$root/tests/sanitizers/tsan.supp"
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:exitcode=66${TSAN_EXTRA:+:$TSAN_EXTRA}"
[ -s "$supp" ] && export TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$supp"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: unit and integration tests"
configure "$asan_build" address,undefined ""
run_tests "$asan_build"

echo "== ThreadSanitizer: threaded integration tests"
configure "$tsan_build" thread "$threaded"
run_tests "$tsan_build"
