#pragma once
// "Start Merivane when I log in". On Linux (autostart_linux.cpp): an entry
// in the desktop's autostart folder ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart) that starts the installed program with --background.
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace merivane {

// The argument that starts Merivane without a window where a tray icon
// brings it back.
inline constexpr const char* kBackgroundArg = "--background";

// The entry's text for `program` (an absolute path), or an error naming
// why that path cannot be written into one (not UTF-8, control
// characters). No I/O.
[[nodiscard]] Result<std::string> autostart_entry(const std::filesystem::path& program);

// Where the entry lives; nothing when neither $XDG_CONFIG_HOME (absolute)
// nor the home folder is known.
std::optional<std::filesystem::path> autostart_file();

// The entry is there.
bool starts_at_login();

// Writes the entry for the running program (in one step) or removes it.
// Errors are plain sentences for the Preferences page.
[[nodiscard]] Status set_start_at_login(bool on);
[[nodiscard]] Status set_start_at_login(bool on, const std::filesystem::path& program);

}  // namespace merivane
