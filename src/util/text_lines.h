#pragma once
// Lines of text files the shell reads and rewrites (.env, config.yaml,
// updater.log, minisign files).
#include <string>
#include <string_view>
#include <vector>

namespace merivane {

// Splits at line feeds: a carriage return just before a line feed is dropped,
// a final line feed does not start an extra empty line, and an empty text
// has no lines.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);
// Joins with single line feeds; no line feed after the last line.
[[nodiscard]] std::string join_lines(const std::vector<std::string>& lines);

}  // namespace merivane
