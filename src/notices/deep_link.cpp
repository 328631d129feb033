// Placeholder until deep-link intake lands.
#include "notices/deep_link.h"

namespace merivane {
void handle_deep_link_urls(App&, const std::vector<std::string>&) {}
}  // namespace merivane
