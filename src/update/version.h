#pragma once
// Semantic versions (SemVer 2.0.0) as release manifests and the running build
// carry them. Pure functions, no I/O.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace merivane {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  // Dot-separated identifiers after "-"; empty for a release.
  std::vector<std::string> pre;
  // Dot-separated identifiers after "+"; kept for display, ignored by ordering.
  std::vector<std::string> build;

  std::string to_string() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly: no leading zeros in
// numeric parts, no empty identifiers, only [0-9A-Za-z-] in identifiers.
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);

// Drops every leading 'v' ("vv1.2.3" -> "1.2.3"), as manifests may prefix them.
std::string_view strip_leading_v(std::string_view text);

// Precedence order: numeric core, then a release above its pre-releases, then
// pre-release identifiers field by field (numeric < alphanumeric, numbers by
// value, text by ASCII, a shorter list first when all shared fields match).
// Build metadata never affects the order.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

inline bool operator<(const SemVer& a, const SemVer& b) { return compare_precedence(a, b) < 0; }
inline bool operator>(const SemVer& a, const SemVer& b) { return compare_precedence(a, b) > 0; }

}  // namespace merivane
