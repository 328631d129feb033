#pragma once
// The update endpoint: template substitution and the HTTPS-only rule. Pure
// functions, no I/O.
#include <string>
#include <string_view>

#include "util/result.h"

namespace merivane {

struct EndpointVars {
  std::string current_version;
  std::string target;       // the operating system: "linux", "darwin"
  std::string arch;         // "x86_64", "aarch64", ...
  std::string bundle_type;  // the bundle kind: "app", "deb", "tar", ...
};

// Replaces "{{current_version}}", "{{target}}", "{{arch}}" and
// "{{bundle_type}}", also written with percent-encoded braces
// ("%7B%7Barch%7D%7D", either hex case). Values are percent-encoded except
// RFC 3986 unreserved characters, so a version's "+build" part stays one
// value. Other text is left as it stands.
std::string substitute_endpoint(std::string_view endpoint, const EndpointVars& vars);

// Accepts only an absolute https URL with a host. Plain http and every other
// scheme are refused with "<what> must be an https:// URL"; the address itself
// stays out of the text, as it may carry credentials.
[[nodiscard]] Status require_https_url(std::string_view url, std::string_view what);

}  // namespace merivane
