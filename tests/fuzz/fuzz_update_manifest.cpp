// Release-manifest parsing, entry selection and RFC 3339 date-times on
// arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/fuzz_support.h"
#include "update/manifest.h"
#include "util/log.h"

using namespace merivane;
using namespace merivane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = parse_manifest(text)) {
    check(m->version.to_string() == m->version_text);
    check(!m->version_text.starts_with('v'));
    auto keys = platform_keys("linux", "x86_64", "tar");
    auto entry = select_entry(*m, keys);
    if (m->platforms) {
      // Either the first key present wins, or every key was missing.
      bool any = m->platforms->count(keys[0]) || m->platforms->count(keys[1]);
      check(entry.has_value() == any);
      if (entry) check(entry->url == (m->platforms->count(keys[0]) ? m->platforms->at(keys[0]) : m->platforms->at(keys[1])).url);
    } else {
      check(entry.has_value() == (m->url && m->signature));
    }
  }

  if (auto t = parse_rfc3339(text)) {
    // Four-digit years keep every instant within these bounds.
    check(*t >= -62167219200 - 86400 && *t <= 253402300800 + 86400);
    // A plain UTC time from 1970 on formats back to the same text.
    if (text.size() == 20 && text[10] == 'T' && text[19] == 'Z' && text.substr(17, 2) != "60" && *t >= 0) {
      std::string expected(text.substr(0, 19));
      expected[10] = ' ';
      check(utc_stamp(*t) == expected + "Z");
    }
  }
  return 0;
}
