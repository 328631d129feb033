#pragma once
// Which pages may use the bridge, and which addresses may be handed to the
// desktop's default opener. Shared by every backend so the rules live once.
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace merivane {

// The scheme and host the application serves its own pages from. The page
// origin is "merivane-app://app".
inline constexpr std::string_view kAppScheme = "merivane-app";
inline constexpr std::string_view kAppHost = "app";
std::string app_page_url(std::string_view page);  // "merivane-app://app/" + page
std::string app_origin();                         // "merivane-app://app"
// True when an address is a page the application serves itself: exactly
// "merivane-app://app/" followed by anything.
bool is_app_uri(std::string_view uri);

// Page facilities reached through the bridge under these names.
inline constexpr std::string_view kFacilityOpen = "facility:open";            // {url}
inline constexpr std::string_view kFacilityChooseFolder = "facility:choose_folder";  // {title}
// The page has registered its event listeners; events that waited for it
// are delivered now.
inline constexpr std::string_view kFacilityReady = "facility:ready";

// True for an absolute path naming a regular file, links not followed: the
// only local files the application hands to the desktop's viewer.
bool local_file_may_open(const std::filesystem::path& path);

// True when an address may be given to the default opener, and it contains
// no control character: "http://" or "https://" followed by a word character
// and at least one more character; a telephone number after "tel:" as RFC
// 3966 writes it (an optional "+", digits, the visual separators "-", ".",
// "(", ")" and "%20", parameters such as ";ext=12"); a well-formed "mailto:"
// address as RFC 6068 writes it (addresses, "?subject=…&body=…", escapes;
// an escaped line break only in the body). Nothing that starts with "-" can
// pass, so it is never read as an option.
bool is_openable_address(std::string_view address);

// Text for the refusal of a call from a page that may not use the bridge.
std::string refused_origin_text(const PageCall& call);

}  // namespace merivane
