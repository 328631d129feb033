#!/usr/bin/env bash
# run_fuzzers.sh builds with clang whenever a clang here can build a fuzz
# target that uses std::expected (the core does), and with GCC only when none
# can. Each candidate is tried here with a target of the test's own.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/target.cpp" <<'TARGET'
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::expected<std::string, int> e{std::string(reinterpret_cast<const char*>(data), size)};
  return e->size() == size ? 0 : 1;
}
TARGET

working=
for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  command -v "$candidate" >/dev/null 2>&1 || continue
  if "$candidate" -std=c++23 -fsanitize=fuzzer,address "$work/target.cpp" -o "$work/target" >/dev/null 2>&1 &&
    "$work/target" -runs=20 >/dev/null 2>&1; then
    working=$candidate
    break
  fi
done

chosen=$(MERIVANE_FUZZ_CXX= "$root/tests/fuzz/run_fuzzers.sh" --compiler) || { echo "FAIL run_fuzzers.sh --compiler failed"; exit 1; }
if [ -n "$working" ] && [ "$chosen" != "$working" ]; then
  echo "FAIL $working builds and runs a fuzz target, but run_fuzzers.sh chose $chosen"
  exit 1
fi
if [ -z "$working" ] && [ "$chosen" != g++ ]; then
  echo "FAIL no clang here builds a fuzz target, but run_fuzzers.sh chose $chosen"
  exit 1
fi
echo "ok   run_fuzzers.sh builds with $chosen"
