#pragma once
// The embedded pages (ui/), compiled into the binary.
#include <optional>
#include <string_view>

namespace merivane {

struct UiFile {
  std::string_view name;
  std::string_view data;
};

// The bytes of ui/<name>, or nothing when no such page is embedded.
std::optional<std::string_view> ui_file(std::string_view name);

}  // namespace merivane
