#pragma once
// The two directories and the one outside tool the shell works with.
#include <filesystem>
#include <map>
#include <optional>

#include "util/result.h"

namespace merivane {

namespace fs = std::filesystem;

// The directories of this run, resolved once by the entry point before any
// window and handed to every part as they stand.
struct AppPaths {
  fs::path data_dir;
  fs::path resource_dir;
  fs::path uv_path;
};

// Where the platform keeps per-user application data: $XDG_DATA_HOME, else
// .local/share in the home directory (home_dir()). Nothing when neither is
// known.
std::optional<fs::path> user_data_base();
// The same for caches: $XDG_CACHE_HOME, else .cache in the home directory.
std::optional<fs::path> user_cache_base();

// The application icon's files by pixel size: the installed ones next to the
// executable's prefix, else where this build installs them, else (development
// builds) the source tree's copies. Sizes with no file are left out.
std::map<int, fs::path> app_icons();

// Resolves data_dir (and creates it), resource_dir and uv_path. Errors:
// "Could not resolve app data dir", "Could not resolve resource dir".
// `overrides` fields that are non-empty replace the resolved values (tests,
// and the MERIVANE_RESOURCE_DIR setting of development runs).
[[nodiscard]] Result<AppPaths> resolve_app_paths(const AppPaths& overrides = {});
// The same paths, without creating or changing anything.
[[nodiscard]] Result<AppPaths> locate_app_paths(const AppPaths& overrides = {});

// The resource directory for this executable: the installed share directory
// next to the binary's prefix, else (development builds) the sample back end.
std::optional<fs::path> resolve_resource_dir();

// `uv` next to the running executable, or the bare name when the executable's
// path is unknown.
fs::path resolve_uv_path();

// The venv interpreter: venv/bin/python under the given data directory.
fs::path venv_python(const fs::path& data_dir);

// First run: `setup_complete` is absent (any metadata failure counts as absent).
bool setup_needed(const fs::path& data_dir);

}  // namespace merivane
