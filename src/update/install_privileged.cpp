#include "update/install.h"

#include <sys/stat.h>

#include "update/install_steps.h"

namespace merivane {

namespace install_steps {

namespace {

// Runs as root through the privileged runner. The paths and the checksum
// arrive as positional parameters and are only ever quoted expansions, so no
// path can change what the script does. The files are unpacked in a folder
// only root can enter, beside the install so that the final renames stay on
// one file system, from a copy whose checksum is checked after it is
// root's; nobody else can change the tree between its checks and the swap.
// Root acts only below folders no other user can change (every folder from
// the install's parent up to / is root's and writable by nobody else), and
// calls its tools by absolute path under a fixed PATH, so no user's folder
// or program stands in for them. Staging folders of its own that an
// interrupted update left are removed first.
// Exit codes: 2 no marker, 3 checksum mismatch, 4 unusable archive, 5 the
// old install was moved back, 6 it could not be moved back (it stays in the
// folder printed on standard output), 7 a folder above the install that
// others can change (printed on standard output), 8 no kept install.
//
// The first part of both scripts: the checks, and the staging folder.
// $1 is the install; the action's own parameters follow.
constexpr const char* kPrivilegedPrelude = R"SH(set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
install=$1
shift
case $install in /*) ;; *) exit 2 ;; esac
if [ -L "$install" ] || [ ! -d "$install" ] || [ -L "$install/.merivane-install" ] ||
   [ ! -f "$install/.merivane-install" ] ||
   [ "$(/usr/bin/head -n 1 -- "$install/.merivane-install")" != application=merivane ]; then
  exit 2
fi
parent=$(/usr/bin/dirname -- "$install")
name=$(/usr/bin/basename -- "$install")
dir=$parent
while :; do
  info=$(/usr/bin/stat -c '%u:%a:%F' -- "$dir") || { printf '%s\n' "$dir"; exit 7; }
  case $info in
    0:*:directory) mode=${info#0:} mode=${mode%%:*} ;;
    *) printf '%s\n' "$dir"; exit 7 ;;
  esac
  if [ $((0$mode & 022)) -ne 0 ]; then printf '%s\n' "$dir"; exit 7; fi
  if [ "$dir" = / ]; then break; fi
  dir=$(/usr/bin/dirname -- "$dir")
done
for old in "$parent/.$name.update-"??????; do
  if [ -d "$old" ] && [ ! -L "$old" ] && [ "$(/usr/bin/stat -c %u -- "$old")" = 0 ]; then /bin/rm -rf -- "$old"; fi
done
umask 077
stage=$(/bin/mktemp -d -- "$parent/.$name.update-XXXXXX")
trap '/bin/rm -rf -- "$stage"' EXIT
kept="$parent/.$name.previous"
)SH";

// Installs the archive ($1, with its SHA-256 $2). The replaced install is
// kept beside it, in place of an older kept one, which goes with the
// staging folder.
constexpr const char* kPrivilegedInstall = R"SH(archive=$1 sum=$2
/bin/cp -- "$archive" "$stage/update.tar.gz"
printf '%s  %s\n' "$sum" "$stage/update.tar.gz" | /usr/bin/sha256sum -c --status - || exit 3
/bin/mkdir -- "$stage/new"
umask 022
/bin/tar -xzf "$stage/update.tar.gz" -C "$stage/new" --no-same-owner --no-same-permissions || exit 4
/usr/bin/find "$stage/new" -perm /6000 -exec /bin/chmod ug-s -- {} + || exit 4
set -- "$stage"/new/*
if [ $# -ne 1 ] || [ -L "$1" ] || [ ! -d "$1" ] || [ ! -f "$1/.merivane-install" ]; then exit 4; fi
new=$1
/bin/chown -R --reference="$install" -- "$new"
/bin/chmod --reference="$install" -- "$new"
/bin/sync -f -- "$new"
/bin/mv -T -- "$install" "$stage/old"
if ! /bin/mv -T -- "$new" "$install"; then
  if /bin/mv -T -- "$stage/old" "$install"; then exit 5; fi
  trap - EXIT
  printf '%s\n' "$stage/old"
  exit 6
fi
/bin/sync -f -- "$install"
if [ -e "$kept" ] || [ -L "$kept" ]; then /bin/mv -T -- "$kept" "$stage/older" || exit 0; fi
/bin/mv -T -- "$stage/old" "$kept" || exit 0
/bin/sync -f -- "$kept" || true
)SH";

// Puts the kept install back in place of the install, which goes with the
// staging folder. Exit 8: there is no kept install to put back.
constexpr const char* kPrivilegedSwapBack = R"SH(if [ -L "$kept" ] || [ ! -d "$kept" ] || [ -L "$kept/.merivane-install" ] ||
   [ ! -f "$kept/.merivane-install" ] ||
   [ "$(/usr/bin/head -n 1 -- "$kept/.merivane-install")" != application=merivane ]; then
  exit 8
fi
/bin/mv -T -- "$install" "$stage/refused"
if ! /bin/mv -T -- "$kept" "$install"; then
  if /bin/mv -T -- "$stage/refused" "$install"; then exit 5; fi
  trap - EXIT
  printf '%s\n' "$stage/refused"
  exit 6
fi
/bin/sync -f -- "$install"
)SH";

}  // namespace

std::string privileged_script(PrivilegedAction action) {
  return std::string(kPrivilegedPrelude) + (action == PrivilegedAction::Install ? kPrivilegedInstall : kPrivilegedSwapBack);
}

Result<Captured> run_privileged(const std::string& runner, const std::string& script, const fs::path& install,
                                   const std::vector<std::string>& args) {
  SpawnOptions o;
  o.program = runner;
  o.args = {"/bin/sh", "-c", script, "merivane-update", install.string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.in = Stdio::Null;
  // The administrator may take a while over the password prompt; a root
  // process could not be stopped from here anyway.
  return run_captured(o, std::chrono::hours(2));
}

}  // namespace install_steps

using namespace install_steps;

Status check_folders_locked(const std::vector<FolderOwnership>& folders) {
  for (const auto& f : folders)
    if (f.owner != 0 || !S_ISDIR(f.mode) || (f.mode & (S_IWGRP | S_IWOTH)) != 0)
      return fail(Error(unsafe_folder_text(printable(f.path.string())), EPERM));
  return {};
}

Status check_install_ancestors(const fs::path& install) {
  fs::path dir = install.lexically_normal();
  if (!dir.is_absolute()) return fail(unsafe_folder_text(printable(install.string())));
  if (!dir.has_filename()) dir = dir.parent_path();
  std::vector<FolderOwnership> folders;
  for (dir = dir.parent_path();; dir = dir.parent_path()) {
    struct stat sb {};
    if (::lstat(dir.c_str(), &sb) != 0) return fail(Error(unsafe_folder_text(printable(dir.string())), errno));
    folders.push_back({dir, sb.st_uid, sb.st_mode});
    if (dir == dir.root_path()) break;
  }
  return check_folders_locked(folders);
}

Status privileged_install(const std::string& runner, const fs::path& archive, const std::string& sha256_hex,
                          const fs::path& install) {
  if (auto st = check_install_ancestors(install); !st) return st;
  auto r = run_privileged(runner, privileged_script(PrivilegedAction::Install), install,
                          {archive.string(), sha256_hex});
  if (!r || !r->status) return fail(std::string(kMoveFailed) + kOldKept);
  if (r->status->success()) return {};
  switch (r->status->exited ? r->status->code : -1) {
    case 2:
      return fail("The folder " + printable(install.string()) + " does not carry the install marker " +
                  kInstallMarker + " naming Merivane; nothing was replaced");
    case 3:
      return fail("The update copied for installation does not match its checksum" + std::string(kOldKept));
    case 6: {
      std::string where = r->out.substr(0, r->out.find('\n'));
      return fail(std::string(kMoveFailed) + "; the previous install is in " + printable(where));
    }
    case 7:
      return fail(unsafe_folder_text(printable(r->out.substr(0, r->out.find('\n')))));
    case 126:
      // pkexec's answer when the user dismissed the password prompt: the
      // same words, but a caller may offer the install again.
      return fail(Error(std::string(kMoveFailed) + kOldKept, ECANCELED));
    default:
      return fail(std::string(kMoveFailed) + kOldKept);
  }
}

}  // namespace merivane
