/*
 * Finds, checks and puts back the earlier install kept beside the current one. A kept copy counts
 * only if its owner, its marker, its single version line and any required entry pass, and
 * swap_back_install makes these checks before it moves anything. It then swaps the two trees
 * itself through a staging folder, or hands the work to a script under the privileged runner when
 * the install needs an administrator or a step is refused. After a direct swap, the version turned
 * away from is deleted together with staging.
 */
#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "update/install_steps.h"
#include "update/version.h"
#include "util/fs.h"

namespace merivane {

using namespace install_steps;

// "/opt/app/" gives "/opt/.app.previous". The trailing slash has to go first, or the filename
// would be empty and the result would land inside the install.
fs::path kept_install_path(const fs::path& install) {
  fs::path dir = without_trailing_slash(install);
  return dir.parent_path() / ("." + dir.filename().string() + ".previous");
}

// Reads the marker line by line: the first line must equal kInstallMarkerText and exactly one
// later line must start with "version=". A second line "version=1.4.0" yields "1.4.0"; a missing
// or unparsable version yields nothing.
std::optional<std::string> install_marker_version(std::string_view text) {
  std::optional<std::string> version;
  bool first = true;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (first && line != kInstallMarkerText) return std::nullopt;
    if (!first && line.starts_with("version=")) {
      // A marker that names two versions says nothing reliable.
      if (version) return std::nullopt;
      version = std::string(line.substr(8));
    }
    first = false;
    // A last line without a newline has been handled by now; going on would compute the next start
    // from npos.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!version || !parse_semver(*version)) return std::nullopt;
  return version;
}

Result<std::string> check_kept_install(const fs::path& install, const fs::path& required_entry) {
  const fs::path kept = kept_install_path(install);
  struct stat sb {};
  if (::lstat(kept.c_str(), &sb) != 0) return fail(Error("No previous version is kept", errno));
  // Root is accepted as owner besides the current user, since an install changed with an
  // administrator's rights can belong to root.
  if (!S_ISDIR(sb.st_mode) || (sb.st_uid != ::geteuid() && sb.st_uid != 0))
    return fail("The folder " + printable(kept.string()) + " is not a previous version Merivane kept");
  if (auto st = check_install_marker(kept); !st) return fail(st.error());
  auto text = read_file(kept / kInstallMarker);
  auto version = text ? install_marker_version(*text) : std::nullopt;
  if (!version) return fail("The previous version kept in " + printable(kept.string()) + " does not name its version");
  std::error_code ec;
  // symlink_status does not follow links, so a symlink in place of the required entry makes the
  // copy incomplete. An empty required_entry skips the test.
  if (!required_entry.empty() && !fs::is_regular_file(fs::symlink_status(kept / required_entry, ec)))
    return fail("The previous version kept in " + printable(kept.string()) + " is incomplete");
  return *version;
}

Status swap_back_install(const InstallOptions& options) {
  const fs::path& install = options.target.dir;
  std::error_code ec;
  if (!install.is_absolute() || !fs::is_directory(fs::symlink_status(install, ec)))
    return fail("The install directory " + printable(install.string()) + " is not a directory");
  if (auto st = check_install_marker(install); !st) return st;
  if (auto kept = check_kept_install(install, options.target.required_entry); !kept) return fail(kept.error());
  const fs::path kept = kept_install_path(install);
  // The way through the privileged runner, taken when the install is known to need it, when
  // staging cannot be created for lack of permission, or when swap_in reports `denied`.
  auto privileged = [&]() -> Status {
    // Without a runner the error carries the code kAdministratorNeeded, and nothing has been
    // moved.
    if (options.privileged_runner.empty()) return fail(Error(kNeedsAdministrator, kAdministratorNeeded));
    if (auto st = check_install_ancestors(install); !st) return st;
    auto r = run_privileged(options.privileged_runner, privileged_script(PrivilegedAction::SwapBack),
                            install, {});
    constexpr const char* kNotBack = "The previous version could not be put back; this version stays installed";
    if (!r || !r->status) return fail(kNotBack);
    if (r->status->success()) return {};
    // A process that did not exit normally has no exit code and is mapped to -1, which falls to
    // the default text. For 6 and 7 the first line of the output is the path to show; without a
    // newline the whole output is used.
    switch (r->status->exited ? r->status->code : -1) {
      case 6:
        return fail("The previous version could not be put back, and this version is now in " +
                    printable(r->out.substr(0, r->out.find('\n'))));
      case 7:
        return fail(unsafe_folder_text(printable(r->out.substr(0, r->out.find('\n')))));
      // ECANCELED lets a caller tell this outcome from a failed swap, although the text is the
      // same.
      case 126:
        return fail(Error(kNotBack, ECANCELED));
      default:
        return fail(kNotBack);
    }
  };
  if (install_needs_administrator(install)) return privileged();
  fs::path temp_dir = fs::temp_directory_path(ec);
  (void)remove_stale_staging(install, ec ? fs::path() : temp_dir);
  // Created after the sweep, because its name matches is_staging_name and the sweep would delete
  // it. It lies beside the install so that renames stay on one file system.
  auto staging = make_temp_dir(install.parent_path() / ("." + install.filename().string() + ".update-XXXXXX"));
  if (!staging) {
    int err = staging.error().code;
    if (err == EACCES || err == EPERM || err == EROFS) return privileged();
    return fail("Could not create a temporary directory beside " + printable(install.string()) + ": " +
                staging.error().text + "; this version stays installed");
  }
  // Removes staging on each return below, along with whatever was moved into it, unless swap_in
  // disarms it because staging holds the only copy of the install.
  Cleanup cleanup{*staging};
  bool denied = false;
  fs::path replaced;
  // The kept copy plays the part of the new tree. An exchange leaves the old install at `kept`;
  // two renames leave it in staging, where cleanup already reaches it.
  auto swapped = swap_in(kept, install, *staging, cleanup, denied, replaced);
  if (denied) return privileged();
  if (!swapped) return swapped;
  // The version turned away from goes; after an exchange it sits where the
  // kept one was.
  if (replaced == kept) (void)::rename(kept.c_str(), (*staging / "refused").c_str());
  return {};
}

}  // namespace merivane
