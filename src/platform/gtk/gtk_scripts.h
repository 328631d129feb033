#pragma once
// The bridge scripts, embedded at build time from src/platform/gtk/*.js.
#include <string_view>

namespace merivane::gtk {

// The text of the named script ("bridge_page.js"), empty when none is embedded.
std::string_view gtk_script(std::string_view name);

}  // namespace merivane::gtk
