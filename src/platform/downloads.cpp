// Download names are chosen by whoever serves the file, so they are read as
// hostile: the folder the user was promised is the only place a download
// may land, and the name shown must be the name on disk.
#include "platform/downloads.h"

#include <cstdint>

#include "util/text_utf8.h"

namespace merivane {

namespace {

constexpr size_t kMaxNameBytes = 200;
constexpr int kMaxNumbered = 10000;

// Decodes the code point at `i` of valid UTF-8 and moves past it.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
  ++i;
  for (int k = 0; k < extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

// Control characters, and the marks that reorder text on screen: with them a
// name can show as "invoice.pdf" and be something else.
bool refused_code_point(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The longest prefix of valid UTF-8 `s` of at most `max` bytes that ends on a
// character boundary.
std::string_view utf8_prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// "name" and ".pdf"; a name whose only dot leads it has no extension.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::optional<std::string> download_file_name(std::string_view suggested) {
  if (!utf8_valid(suggested)) return std::nullopt;
  size_t i = 0;
  while (i < suggested.size())
    if (refused_code_point(next_code_point(suggested, i))) return std::nullopt;
  std::string_view name = suggested;
  if (size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
  name = trim_unicode_space(name);
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  if (name.size() <= kMaxNameBytes) return std::string(name);
  auto [stem, ext] = split_extension(name);
  // An extension that long is not one; the name is simply cut.
  if (ext.size() > 20) return std::string(utf8_prefix(name, kMaxNameBytes));
  return std::string(utf8_prefix(stem, kMaxNameBytes - ext.size())) + std::string(ext);
}

std::optional<std::string> unique_download_name(std::string_view name,
                                                const std::function<bool(const std::string&)>& taken) {
  std::string candidate(name);
  if (!taken(candidate)) return candidate;
  auto [stem, ext] = split_extension(name);
  for (int n = 1; n < kMaxNumbered; ++n) {
    candidate = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string download_saved_text(const std::filesystem::path& file) {
  std::string folder = file.parent_path().filename().string();
  if (folder.empty()) folder = file.parent_path().string();
  return file.filename().string() + " was saved in your " + folder + " folder.";
}

std::string download_failed_text(std::string_view name, std::string_view why) {
  return std::string(name) + " could not be downloaded: " + std::string(why) + ".";
}

}  // namespace merivane
