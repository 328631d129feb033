#include "platform/permissions.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

namespace merivane {

std::string app_origin() { return std::string(kAppScheme) + "://" + std::string(kAppHost); }

std::string app_page_url(std::string_view page) { return app_origin() + "/" + std::string(page); }

bool is_app_uri(std::string_view uri) {
  std::string prefix = app_origin() + "/";
  return uri.size() >= prefix.size() && uri.substr(0, prefix.size()) == prefix;
}

static bool is_word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

bool local_file_may_open(const std::filesystem::path& path) {
  struct stat st;
  return path.is_absolute() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_openable_address(std::string_view a) {
  for (unsigned char c : a)
    if (c < 0x20 || c == 0x7f) return false;
  for (std::string_view prefix : {"https://", "http://", "mailto:", "tel:"}) {
    if (a.size() > prefix.size() + 1 && a.substr(0, prefix.size()) == prefix &&
        is_word_char(static_cast<unsigned char>(a[prefix.size()])))
      return true;
  }
  return false;
}

std::string refused_origin_text(const PageCall& call) {
  return "command " + call.name + " not allowed: the calling page is not served by the application";
}

}  // namespace merivane
