#!/usr/bin/env bash
# Builds the product's core with its unit and integration tests with clang
# and libc++ (not GCC's library), GoogleTest included, under AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs them all: the core stays free of
# what only one toolchain accepts, and memory errors and undefined behaviour
# fail the run. No toolkit and no application binary (the integration tests
# drive the in-process headless shell); the normal build runs everything
# with GCC.
#
# Unoptimised: clang compiles a test file with both sanitizers at -O0 in a
# third of the time GCC needed at -O1, and the instrumentation finds the same
# faults; line tables keep the reports' files and lines.
#
#   scripts/clang-tests.sh [build-dir]      (default: build-clang)
#   MERIVANE_CLANG_CXX  the clang++ to use (default: the newest clang++-N whose
#                       libc++ has std::expected)
#   JOBS                parallel compile and test jobs (default 2)
#
# As root the run happens in a private network namespace: the tests that
# bind the dashboard port cannot meet another run's server there.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-clang}
jobs=${JOBS:-2}
gtest_src=/usr/src/googletest

# A clang whose libc++ builds what the core uses of C++23, and the flags it
# needs for that: libc++ 19 keeps std::stop_token behind
# -fexperimental-library (its interface is final, its ABI not yet).
usable() {
  local cxx=$1 dir flags
  command -v "$cxx" >/dev/null 2>&1 || return 1
  dir=$(mktemp -d)
  printf '#include <expected>\n#include <stop_token>\n#include <print>\nint main() { std::expected<int, int> e{1}; std::stop_source s; return *e - 1 + s.stop_requested(); }\n' >"$dir/probe.cpp"
  for flags in "-stdlib=libc++" "-stdlib=libc++ -fexperimental-library"; do
    # shellcheck disable=SC2086
    if "$cxx" -std=c++23 $flags "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1 && "$dir/probe"; then
      rm -rf "$dir"
      cxx_flags=$flags
      return 0
    fi
  done
  rm -rf "$dir"
  return 1
}

cxx=${MERIVANE_CLANG_CXX:-}
cxx_flags=""
if [ -n "$cxx" ]; then
  usable "$cxx" || cxx=""
else
  for candidate in clang++-21 clang++-20 clang++-19 clang++-18 clang++-17 clang++; do
    if usable "$candidate"; then cxx=$candidate; break; fi
  done
fi
if [ -z "$cxx" ]; then
  echo "clang-tests: no clang++ with a libc++ that has std::expected, std::stop_token and std::print;" \
       "scripts/install-deps.sh installs clang-19 and libc++-19-dev" >&2
  exit 1
fi
if [ ! -f "$gtest_src/CMakeLists.txt" ]; then
  echo "clang-tests: GoogleTest's sources are missing from $gtest_src (Debian package googletest)" >&2
  exit 1
fi
cc=${cxx/clang++/clang}
echo "clang-tests: building the core, its unit and integration tests with $cxx ($cxx_flags), AddressSanitizer and UndefinedBehaviorSanitizer in $build"

# A build directory configured for another compiler or other flags is
# started afresh.
settings="$cxx $cxx_flags address,undefined unit;integration"
if [ -f "$build/.clang-compiler" ] && [ "$(cat "$build/.clang-compiler")" != "$settings" ]; then rm -rf "$build"; fi
mkdir -p "$build"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$cxx_flags" -DMERIVANE_GTK=OFF -DMERIVANE_TEST_LAYERS="unit;integration" \
    -DMERIVANE_SANITIZE=address,undefined -DMERIVANE_GTEST_SOURCE_DIR="$gtest_src" >"$build/configure.log" 2>&1 || {
    cat "$build/configure.log" >&2
    rm -f "$build/build.ninja"
    exit 1
  }
  echo "$settings" >"$build/.clang-compiler"
fi
cmake --build "$build" -j"$jobs"

# In namespaces of their own where the system allows it (tests/support/isolated.sh).
isolated=()
if "$root/tests/support/isolated.sh" --check; then isolated=("$root/tests/support/isolated.sh"); fi

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1
cd "$build" && "${isolated[@]}" ctest --output-on-failure -j"$jobs" --timeout 900 -L '^(unit|integration)$'
