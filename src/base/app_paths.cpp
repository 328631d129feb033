#include "base/app_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/proc_info.h"
#include "base/build_config.h"
#include "util/fs.h"
#include "util/home.h"

namespace merivane {

std::optional<fs::path> user_data_base() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x);
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> user_cache_base() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x);
  if (auto home = home_dir()) return *home / ".cache";
  return std::nullopt;
}

static std::optional<fs::path> executable_path();

// The prefix the running program was installed under: <prefix>/bin/merivane
// in a release folder, <prefix>/lib/merivane/merivane in the package (whose
// bin/ holds only a link, and /proc/self/exe names the real file).
static std::optional<fs::path> install_prefix() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  fs::path dir = exe->parent_path();
  if (dir.filename() == "merivane" && dir.parent_path().filename() == "lib") return dir.parent_path().parent_path();
  return dir.parent_path();
}

std::map<int, fs::path> app_icons() {
  std::map<int, fs::path> icons;
  auto prefix = install_prefix();
  for (int size : {32, 128, 256}) {
    std::string dir = std::to_string(size) + "x" + std::to_string(size);
    std::vector<fs::path> candidates;
    if (prefix) candidates.push_back(*prefix / "share/icons/hicolor" / dir / "apps/merivane.png");
    candidates.push_back(fs::path(build::kInstallIconRoot) / dir / "apps/merivane.png");
    if (build::kDevBuild)
      candidates.push_back(fs::path(build::kDevIconDir) / (size == 256 ? "128x128@2x.png" : dir + ".png"));
    std::error_code ec;
    for (const auto& c : candidates)
      if (fs::is_regular_file(c, ec)) {
        icons[size] = c;
        break;
      }
  }
  return icons;
}

static std::optional<fs::path> executable_path() {
  auto p = own_executable();
  if (!p || p->empty()) return std::nullopt;
  return *p;
}

std::optional<fs::path> resolve_resource_dir() {
  if (const char* r = std::getenv("MERIVANE_RESOURCE_DIR"); r && *r) return fs::path(r);
  if (auto prefix = install_prefix()) {
    fs::path installed = *prefix / "share" / "merivane" / "resources";
    if (file_exists(installed / "src" / "combined_dashboard.py")) return installed;
  }
  if (build::kDevBuild && *build::kDevResourceDir) return fs::path(build::kDevResourceDir);
  if (*build::kInstallResourceDir) return fs::path(build::kInstallResourceDir);
  return std::nullopt;
}

fs::path resolve_uv_path() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return "uv";
  return exe->parent_path() / "uv";
}

Result<AppPaths> locate_app_paths(const AppPaths& overrides) {
  AppPaths p;
  if (!overrides.data_dir.empty()) {
    p.data_dir = overrides.data_dir;
  } else {
    auto base = user_data_base();
    if (!base) return fail("Could not resolve app data dir");
    p.data_dir = *base / build::kBundleId;
  }
  if (!overrides.resource_dir.empty()) {
    p.resource_dir = overrides.resource_dir;
  } else {
    auto r = resolve_resource_dir();
    if (!r) return fail("Could not resolve resource dir");
    p.resource_dir = *r;
  }
  p.uv_path = overrides.uv_path.empty() ? resolve_uv_path() : overrides.uv_path;
  return p;
}

Result<AppPaths> resolve_app_paths(const AppPaths& overrides) {
  auto p = locate_app_paths(overrides);
  if (!p) return p;
  // The practice's records and secrets live here: only the user may look in,
  // also when an earlier release made the folder with the usual 0755. The
  // folder is changed through the descriptor that was checked, and only when
  // it is the user's own. Failures surface as later write errors.
  (void)make_private_folder(p->data_dir);
  if (int fd = ::open(p->data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
      if ((st.st_mode & 07777) != 0700) (void)::fchmod(fd, 0700);
      // The practice's keys the same way, in a file an earlier release left
      // readable to all: never through a link, only a file of the user's.
      for (const char* name : {".env"}) {
        int file = ::openat(fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file < 0) continue;
        struct stat fst{};
        if (::fstat(file, &fst) == 0 && S_ISREG(fst.st_mode) && fst.st_uid == ::geteuid() &&
            (fst.st_mode & 07777) != 0600)
          (void)::fchmod(file, 0600);
        ::close(file);
      }
    }
    ::close(fd);
  }
  return p;
}

fs::path venv_python(const fs::path& data_dir) { return data_dir / "venv" / "bin" / "python"; }

bool setup_needed(const fs::path& data_dir) { return !file_exists(data_dir / "setup_complete"); }

}  // namespace merivane
