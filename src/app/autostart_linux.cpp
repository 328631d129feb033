/*
 * Puts a desktop entry into the autostart folder, finds it again and removes it. The entry's
 * presence is the whole state: starts_at_login() looks only for the file and does not read it.
 * Switching on goes from own_executable() through autostart_entry(), which builds the text, to an
 * atomic write; switching off needs only the path from autostart_file(). That path is worked out
 * anew on each call from the environment and the home folder.
 */
#include "app/autostart.h"

#include <cstdlib>
#include <system_error>

#include "base/bundle_config.h"
#include "platform/proc_info.h"
#include "util/fs.h"
#include "util/home.h"
#include "util/text_utf8.h"

namespace merivane {

namespace {

// One argument of an Exec line: quoted, with the four characters the quoting
// reserves escaped, field codes' % doubled, then the backslashes escaped
// once more as every string value of a desktop entry escapes them.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    // For /opt/a$b this loop gives "/opt/a\$b", and the second loop turns the one backslash into
    // two. A backslash in the path itself comes out as four.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

}  // namespace

Result<std::string> autostart_entry(const std::filesystem::path& program) {
  const std::string& path = program.native();
  constexpr const char* kCannot = "Merivane cannot start at login from this folder: ";
  if (!program.is_absolute()) return fail(std::string(kCannot) + "its location is not a full path.");
  if (!utf8_valid(path)) return fail(std::string(kCannot) + "the folder's name is not text a desktop entry may hold.");
  // Compared as unsigned: where char is signed, the UTF-8 bytes of an é would be negative and
  // count as below 0x20. A newline let through would end the Exec line and begin another.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f)
      return fail(std::string(kCannot) + "the folder's name holds a control character.");
  return std::string("[Desktop Entry]\n"
                     "Type=Application\n"
                     "Version=1.4\n"
                     "Name=") +
         kProductName +
         "\n"
         "Comment=Starts Merivane in the background when you log in\n"
         "Exec=" +
         exec_argument(path) + " " + kBackgroundArg +
         "\n"
         "Icon=merivane\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::filesystem::path> autostart_file() {
  std::filesystem::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && std::filesystem::path(x).is_absolute())
    config = x;
  else if (auto home = home_dir())
    config = *home / ".config";
  else
    return std::nullopt;
  return config / "autostart" / (std::string(app_identity().desktop_entry) + ".desktop");
}

bool starts_at_login() {
  auto file = autostart_file();
  return file && file_exists(*file);
}

Status set_start_at_login(bool on) {
  // The empty path is not read when switching off, so that works even where own_executable()
  // fails.
  if (!on) return set_start_at_login(false, {});
  auto program = own_executable();
  if (!program) return fail("Merivane cannot start at login: its own program file is not known (" +
                            program.error().text + ").");
  return set_start_at_login(true, *program);
}

Status set_start_at_login(bool on, const std::filesystem::path& program) {
  auto file = autostart_file();
  if (!file) return fail("Merivane cannot start at login: the home folder is not known.");
  std::error_code ec;
  if (!on) {
    // remove() returns false without an error when the file is absent, so switching off twice
    // succeeds.
    if (!std::filesystem::remove(*file, ec) && ec)
      return fail("Merivane could not stop starting at login: " + file->string() + " could not be removed (" +
                  ec.message() + ").");
    return {};
  }
  // The text comes first, so a refused path leaves no new folder behind.
  auto text = autostart_entry(program);
  if (!text) return fail(text.error());
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec)
    return fail("Merivane could not start at login: the folder " + file->parent_path().string() +
                " could not be made (" + ec.message() + ").");
  if (auto st = atomic_write(*file, *text); !st)
    return fail("Merivane could not start at login: " + file->string() + " could not be written (" +
                st.error().text + ").");
  return {};
}

}  // namespace merivane
