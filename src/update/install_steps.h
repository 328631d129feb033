#pragma once
// What the update's install, the privileged install and going back share:
// the staging folders beside the install, the swap, the runner and their
// texts. Only the update's own files include this.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "util/result.h"

namespace merivane::install_steps {

namespace fs = std::filesystem;

inline constexpr const char* kMoveFailed = "Failed to move the new app into place";
inline constexpr const char* kOldKept = "; the previous install is unchanged";
inline constexpr const char* kStagingPrefix = "merivane-update-";
inline constexpr const char* kNeedsAdministrator =
    "Installing this update needs an administrator password; nothing was replaced";


std::string unsafe_folder_text(std::string_view folder);
// Archive member names end up in updater.log; keep them on one line.
std::string printable(std::string_view s);
// Removes a tree even when some of its directories are read-only.
void remove_tree(const fs::path& root);
Result<fs::path> make_temp_dir(const fs::path& pattern);
Status fsync_path(const fs::path& p, int flags);
// "/a/b/" -> "/a/b", so that paths compare equal however they were written.
fs::path without_trailing_slash(fs::path p);

// Removes the staging folder when it goes, unless disarmed.
struct Cleanup {
  fs::path dir;
  bool armed = true;
  ~Cleanup() {
    if (armed && !dir.empty()) remove_tree(dir);
  }
};


// The swap for an install the user may change: one atomic exchange, or two
// renames where the file system has no exchange. Afterwards the old install
// is inside the staging directory, which the caller removes; `replaced`
// says where.
Status swap_in(const fs::path& new_root, const fs::path& install, const fs::path& staging, Cleanup& cleanup,
               bool& denied, fs::path& replaced);

// The script root runs: the checks and the staging folder, then the
// install of an archive ($1, its SHA-256 $2) or the swap back.
enum class PrivilegedAction { Install, SwapBack };
std::string privileged_script(PrivilegedAction action);
// `runner` /bin/sh -c <script> with the install and `args` as positional
// parameters, never spliced into the script.
Result<Captured> run_privileged(const std::string& runner, const std::string& script, const fs::path& install,
                                const std::vector<std::string>& args);

}  // namespace merivane::install_steps
