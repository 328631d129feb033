#pragma once
// The user's home directory.
#include <filesystem>
#include <optional>

namespace merivane {

// $HOME when set and non-empty, else the current user's entry in the user
// database; nothing when that is missing or empty.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

}  // namespace merivane
