#pragma once
// What every fuzz target needs around the code it drives: stopping at a
// broken invariant, and the input's lines exactly as the bytes have them.
#include <string_view>
#include <vector>

namespace merivane::fuzz {

// A broken invariant stops the run where it is, so libFuzzer keeps the input.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every line feed separates two lines and nothing else is touched: unlike
// split_lines, a carriage return stays and a final line feed leaves an empty
// last line, so a target can check the code under test against the raw text.
inline std::vector<std::string_view> raw_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    out.push_back(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) return out;
    start = lf + 1;
  }
}

}  // namespace merivane::fuzz
