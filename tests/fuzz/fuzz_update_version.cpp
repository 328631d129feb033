// Semantic-version parsing and ordering on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/fuzz_support.h"
#include "update/version.h"

using namespace merivane;
using namespace merivane::fuzz;

namespace {

// Parses the whole input as one version, then splits it at the first '|' and compares the two
// halves in both directions. Orderings are reduced to -1, 0 or 1 so that a swapped comparison can
// be checked by negation.
int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = parse_semver(text)) {
    // Parsing is strict, so the text is already canonical.
    check(v->to_string() == text);
    check(compare_precedence(*v, *v) == 0);
  }
  check(strip_leading_v(text).size() <= text.size());
  // Input such as vv1 passes only if every leading v goes.
  check(!strip_leading_v(text).starts_with('v'));

  // Ordering is antisymmetric and ignores build metadata.
  size_t cut = text.find('|');
  if (cut == std::string_view::npos) return 0;
  auto a = parse_semver(text.substr(0, cut));
  auto b = parse_semver(text.substr(cut + 1));
  if (!a || !b) return 0;
  check(sign(compare_precedence(*a, *b)) == -sign(compare_precedence(*b, *a)));
  auto a_plain = *a;
  a_plain.build.clear();
  check(compare_precedence(a_plain, *b) == compare_precedence(*a, *b));
  // Build is left out here, so 1.0.0+a and 1.0.0+b must compare equal.
  if (a->major == b->major && a->minor == b->minor && a->patch == b->patch && a->pre == b->pre)
    check(compare_precedence(*a, *b) == 0);
  return 0;
}
