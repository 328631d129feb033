#pragma once
// Diagnostic lines on standard error and the rolling updater.log.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace merivane {

// Writes "[merivane] " + message + "\n" to standard error as one write.
void diag(std::string_view message);
// The same for setup steps, server supervision and window handling, under
// the shell's own tag "[shell]".
void shell_diag(std::string_view message);

// diag(), then (with a directory) appends a time-stamped line to updater.log
// there, keeping its last 200 lines. Never fails; any thread.
void log_line(const std::optional<std::filesystem::path>& dir, std::string_view message);

// "YYYY-MM-DD HH:MM:SSZ" for seconds since the Unix epoch (negative: 0).
std::string utc_stamp(int64_t epoch_seconds);

// The new content of updater.log after appending `entry` (already stamped):
// lines split on LF with a preceding CR dropped, the last 200 kept, LF-joined
// with a final LF. Text that is not UTF-8 counts as empty.
std::string append_log_entry(std::string_view existing, std::string_view entry, size_t cap = 200);

}  // namespace merivane
