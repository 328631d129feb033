// The .claude.json merge on arbitrary file content: it either refuses with a
// "merge failed: " text or yields an object holding exactly our entry, in a
// form that reads back to the same document and merges again to the same
// bytes. Also the tolerant UTF-8 decoding on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "claude/claude_config.h"
#include "claude/json_forms.h"
#include "platform/shell.h"
#include "support/fuzz_support.h"
#include "util/text_utf8.h"

using namespace merivane;
using namespace merivane::fuzz;

// GCC's comparison tracing also reports floating-point comparisons (the JSON
// number writer has them); clang's libFuzzer runtime has no hooks for those.
// Weak no-op hooks let the GCC build link; a runtime that has them wins.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string decoded = utf8_lossy(text);
  check(utf8_valid(decoded));
  check(utf8_valid(text) == (decoded == text));
  std::string_view trimmed = trim_unicode_space(decoded);
  check(decoded.find(trimmed) != std::string::npos);

  const std::string script = "/work/practice/src/practice_db_server.py";
  const std::string python = "/data/venv/bin/python";
  auto merged = merge_practice_db_entry(text, script, python);
  if (!merged) {
    check(merged.error().text.starts_with("merge failed: "));
    return 0;
  }
  check(utf8_valid(*merged));
  check(merged->empty() || merged->back() != '\n');
  Json doc = Json::parse(*merged);
  check(doc.is_object());
  check(doc["mcpServers"]["practice-db"] == (Json{{"args", Json::array({script})}, {"command", python}}));
  // Registering again changes nothing.
  auto again = merge_practice_db_entry(*merged, script, python);
  check(again.has_value() && *again == *merged);
  // The compact form reads back as the same document.
  auto compact = json_compact(doc);
  check(compact.has_value() && Json::parse(*compact) == doc);
  return 0;
}
