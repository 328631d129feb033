#!/usr/bin/env bash
# Builds every libFuzzer target (tests/fuzz/fuzz_*.cpp) in a build directory of
# its own and runs each for a short time. Exits non-zero when a target cannot
# be built, or when one finds a crash, a memory error or a broken invariant.
#
#   tests/fuzz/run_fuzzers.sh [build-dir]       (default: build-fuzz)
#   tests/fuzz/run_fuzzers.sh --compiler        names the compiler it would use
#   MERIVANE_FUZZ_SECONDS  seconds per target (default 20)
#   MERIVANE_FUZZ_CXX      force the C++ compiler (clang++... or g++)
#   JOBS                   parallel compile jobs (default 2)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-build-fuzz}
seconds=${MERIVANE_FUZZ_SECONDS:-20}
jobs=${JOBS:-2}

# A clang whose C++23 mode compiles std::expected from the system's C++
# library builds with -fsanitize=fuzzer; older ones (Debian 12's clang 14)
# cannot compile the core, and GCC with clang's libFuzzer runtime takes over.
# The probe is a fuzz target like the real ones: libFuzzer brings its own
# main, so one of the probe's would fail the link.
clang_usable() {
  local cxx=$1 dir ok=1
  command -v "$cxx" >/dev/null 2>&1 || return 1
  dir=$(mktemp -d)
  cat >"$dir/probe.cpp" <<'PROBE'
#include <cstddef>
#include <cstdint>
#include <expected>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t size) {
  std::expected<size_t, int> e{size};
  return static_cast<int>(*e - size);
}
PROBE
  if "$cxx" -std=c++23 -fsanitize=fuzzer,address "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1; then ok=0; fi
  rm -rf "$dir"
  return $ok
}

cxx=${MERIVANE_FUZZ_CXX:-}
if [ -z "$cxx" ]; then
  for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    if clang_usable "$candidate"; then cxx=$candidate; break; fi
  done
  cxx=${cxx:-g++}
fi
if [ "$build" = --compiler ]; then
  echo "$cxx"
  exit 0
fi
# Line tables are all a crash's stack needs, and -O1 is what libFuzzer's
# own guide builds with: a fresh build takes a good deal less than at -O2
# with full debug information.
case "$cxx" in
  *clang++*) cc=${cxx/clang++/clang}; value_profile=(); opt_flags="-O1 -gline-tables-only -DNDEBUG" ;;
  *g++*) cc=${cxx/g++/gcc}; value_profile=(-use_value_profile=1); opt_flags="-O1 -g1 -DNDEBUG" ;;
  *) echo "run_fuzzers: unknown compiler $cxx" >&2; exit 2 ;;
esac
echo "run_fuzzers: building the fuzz targets with $cxx in $build"

# A build directory configured for another compiler is started afresh.
if [ -f "$build/.fuzz-compiler" ] && [ "$(cat "$build/.fuzz-compiler")" != "$cxx" ]; then rm -rf "$build"; fi
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$opt_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$opt_flags" \
  -DMERIVANE_FUZZ=ON -DMERIVANE_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log" >&2
  exit 1
}
echo "$cxx" >"$build/.fuzz-compiler"
cmake --build "$build" --target fuzzers -j"$jobs"

mapfile -t targets < <(find "$build/tests/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "run_fuzzers: no fuzz targets were built" >&2
  exit 1
fi

passed=0
failed=0
mkdir -p "$build/fuzz-artifacts"
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
        -artifact_prefix="$build/fuzz-artifacts/$name-" "${value_profile[@]}")
  [ -f "$root/tests/fuzz/$name.dict" ] && args+=(-dict="$root/tests/fuzz/$name.dict")
  log="$build/fuzz-artifacts/$name.log"
  if "$target" "${args[@]}" "$corpus" >"$log" 2>&1; then
    echo "run_fuzzers: $name ok ($(grep -o 'Done [0-9]* runs' "$log" | tail -1 || true))"
    passed=$((passed + 1))
  else
    echo "run_fuzzers: $name FAILED; the end of its log ($log):" >&2
    tail -40 "$log" >&2
    failed=$((failed + 1))
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
