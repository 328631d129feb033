#pragma once
// The two forms in which the Claude Code files are written, and the one-step
// replacement of a JSON file. Objects are std::map-backed, so members always
// come out in ascending byte order of their keys.
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "util/result.h"

namespace merivane {

// Two-space indentation, one member or element per line, ": " between key
// and value, {} and [] for empty containers, no final line break.
[[nodiscard]] Result<std::string> json_indented(const Json& value);
// No spaces or line breaks at all.
[[nodiscard]] Result<std::string> json_compact(const Json& value);

// The message of a JSON library exception without its "[json.exception...]"
// tag, e.g. "parse error at line 2, column 6: syntax error ...".
[[nodiscard]] std::string json_error_text(const std::exception& e);

// A parse error of `text` as "parse error at line L, column C: ...", with L
// and C (1-based, in bytes) naming the character where parsing failed.
[[nodiscard]] std::string json_parse_error_text(const Json::parse_error& e, std::string_view text);

// Replaces `target` with `text` through atomic_write. A new file gets rw for
// everyone as the umask allows; an existing target keeps its own permission
// bits, so rewriting never widens who may read it. The error text is the
// system's; on failure the target keeps its previous content.
[[nodiscard]] Status replace_json_file(const std::filesystem::path& target, std::string_view text);

}  // namespace merivane
