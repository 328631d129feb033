#pragma once
// Access tokens that arrive by merivane: deep link.
#include <string>
#include <vector>

namespace merivane {

class App;

// Hands every merivane: URL among `urls` (launch arguments or URLs forwarded
// by a second launch), in order, to deep-link intake; other texts are
// ignored. Main thread.
void handle_deep_link_urls(App& app, const std::vector<std::string>& urls);

}  // namespace merivane
