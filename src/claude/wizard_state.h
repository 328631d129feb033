#pragma once
// The wizard's memory: wizard_state.json in the data directory the page
// names, so that a reopened wizard resumes at the step it was on.
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/shell.h"
#include "util/result.h"

namespace merivane {

// Writes {"current_step", "data", "saved_at"} in the indented form. Data that
// is not valid JSON is kept as an empty object; `saved_at` is the whole
// seconds since the epoch at `now`, or empty text before it. The directory
// must exist. The error text is the system's; the old file then stays.
[[nodiscard]] Status save_wizard_state(const std::filesystem::path& data_dir, const std::string& current_step,
                                       const std::string& data_json,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// [step, data as compact JSON text], or null for anything missing,
// unreadable or malformed.
[[nodiscard]] Json load_wizard_state(const std::filesystem::path& data_dir);

}  // namespace merivane
