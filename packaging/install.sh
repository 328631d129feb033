#!/bin/sh
# Installs Merivane for the current user from the release folder this script
# sits in, or removes such an install (--uninstall). Needs neither root nor a
# network. The program goes into a folder of its own, ~/.local/opt/merivane,
# which carries the install marker that lets Merivane update itself there;
# the practice's data (~/.local/share/care.merivane.app) is never touched.
set -eu

usage() {
  echo "Usage: $0 [--uninstall]"
  echo "Installs Merivane for $(id -un) into ~/.local/opt/merivane, or removes it."
}

say() { printf '%s\n' "$*"; }
die() {
  printf 'install.sh: %s\n' "$*" >&2
  exit 1
}

mode=install
case "${1:-}" in
  "") ;;
  --uninstall) mode=uninstall ;;
  -h | --help) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac
[ $# -le 1 ] || { usage >&2; exit 2; }

[ -n "${HOME:-}" ] && [ "${HOME#/}" != "$HOME" ] || die "HOME must be an absolute path"
data_home=${XDG_DATA_HOME:-}
case $data_home in /*) ;; *) data_home=$HOME/.local/share ;; esac
config_home=${XDG_CONFIG_HOME:-}
case $config_home in /*) ;; *) config_home=$HOME/.config ;; esac

dest=$HOME/.local/opt/merivane
parent=$(dirname -- "$dest")
marker=.merivane-install
marker_text=application=merivane
desktop=$data_home/applications/merivane.desktop
metainfo=$data_home/metainfo/care.merivane.app.metainfo.xml
mimeapps=$config_home/mimeapps.list
scheme=x-scheme-handler/merivane
icon_sizes="32x32 128x128 256x256"

# Root installing into another user's home would leave files that user
# cannot update or remove, and would act on links that user controls. The
# target, or the nearest folder of it that exists, must be this user's, and
# for root the home as well.
refuse_other_users_home() {
  uid=$(id -u)
  d=$dest
  while [ ! -e "$d" ] && [ ! -L "$d" ]; do d=$(dirname -- "$d"); done
  if [ "$uid" = 0 ] && [ -e "$HOME" ] && [ "$(stat -c %u -- "$HOME")" != 0 ]; then
    die "as root this installs only into root's own home, and $HOME belongs to another user; run it as the user who will use Merivane; nothing was changed"
  fi
  if [ "$(stat -c %u -- "$d")" != "$uid" ]; then
    die "$d belongs to another user; run this as that user; nothing was changed"
  fi
}

is_ours() {  # is_ours <dir>: the folder carries the install marker
  [ -d "$1" ] && [ ! -L "$1" ] && [ -f "$1/$marker" ] && [ ! -L "$1/$marker" ] &&
    [ "$(head -n 1 -- "$1/$marker")" = "$marker_text" ]
}

# An install interrupted between its two renames (a kill, a power cut) left
# the earlier install in its staging folder and none in place: it goes back.
# Staging folders whose contents are no longer needed are removed.
recover_interrupted_install() {
  for d in "$parent"/.merivane.install-??????; do
    [ -d "$d" ] && [ ! -L "$d" ] && [ "$(stat -c %u -- "$d")" = "$(id -u)" ] || continue
    if [ ! -e "$dest" ] && [ ! -L "$dest" ] && is_ours "$d/old"; then
      mv -T -- "$d/old" "$dest"
      say "Restored the earlier install in $dest, which an interrupted install had moved aside."
    fi
    if [ -e "$d/old" ] && ! is_ours "$dest"; then continue; fi
    rm -rf -- "$d"
  done
}

# Exchanges two folders in one step where the system can: renameat2() with
# RENAME_EXCHANGE, through perl (always on Debian) by the syscall's number,
# known here for the architectures releases are built for.
exchange() {  # exchange <a> <b>
  case $(uname -m) in
    x86_64) nr=316 ;;
    aarch64 | riscv64) nr=276 ;;
    *) return 1 ;;
  esac
  command -v perl > /dev/null 2>&1 || return 1
  perl -e 'exit(syscall($ARGV[0], -100, $ARGV[1], -100, $ARGV[2], 2) == 0 ? 0 : 1)' "$nr" "$1" "$2" 2> /dev/null
}

# The EXIT trap of the swap: the earlier install is deleted only once the
# new one is in place, and put back when it is not.
finish_stage() {
  if [ -e "$stage/old" ] && ! is_ours "$dest"; then
    if [ ! -e "$dest" ] && [ ! -L "$dest" ] && mv -T -- "$stage/old" "$dest"; then
      rm -rf -- "$stage"
    else
      printf 'install.sh: the earlier install was kept in %s\n' "$stage/old" >&2
    fi
  else
    rm -rf -- "$stage"
  fi
}

# Writes <destination> from <source> through a temporary file and a rename,
# so that a link at the destination is replaced, never written through.
put_file() {  # put_file <source> <destination>
  tmp=$(mktemp -- "$2.XXXXXX")
  if ! cp -- "$1" "$tmp" || ! chmod 644 -- "$tmp" || ! mv -f -T -- "$tmp" "$2"; then
    rm -f -- "$tmp"
    die "could not write $2"
  fi
}

refresh_desktop_database() {
  if command -v update-desktop-database > /dev/null 2>&1 && [ -d "$data_home/applications" ]; then
    update-desktop-database -q "$data_home/applications" || true
  fi
}

# The scheme handler line xdg-mime writes, without touching other entries.
drop_scheme_default() {
  [ -f "$mimeapps" ] || return 0
  grep -q "^$scheme=merivane\.desktop;*\$" "$mimeapps" || return 0
  tmp=$(mktemp -- "$mimeapps.XXXXXX")
  grep -v "^$scheme=merivane\.desktop;*\$" "$mimeapps" > "$tmp" || true
  mv -f -T -- "$tmp" "$mimeapps"
  say "  removed the merivane: link handler from $mimeapps"
}

uninstall() {
  if [ ! -e "$dest" ]; then
    say "Merivane is not installed in $dest; nothing was removed."
    return 0
  elif ! is_ours "$dest"; then
    die "$dest was not made by this installer (no install marker); nothing was removed"
  fi
  say "Removing Merivane:"
  # Only files that are still the installed ones: an entry another install
  # has since replaced stays.
  # Earlier installers always quoted the path.
  exec_path=$(desktop_exec "$dest/bin/merivane") || exec_path=
  if [ -f "$desktop" ] && { { [ -n "$exec_path" ] && grep -qxF "Exec=$exec_path %u" "$desktop"; } ||
    grep -qF "Exec=\"$dest/bin/merivane\"" "$desktop"; }; then
    rm -f -- "$desktop"
    say "  removed $desktop"
  fi
  if [ -f "$metainfo" ] && cmp -s -- "$metainfo" "$dest/share/metainfo/care.merivane.app.metainfo.xml"; then
    rm -f -- "$metainfo"
    say "  removed $metainfo"
  fi
  for size in $icon_sizes; do
    icon=$data_home/icons/hicolor/$size/apps/merivane.png
    if [ -f "$icon" ] && cmp -s -- "$icon" "$dest/share/icons/hicolor/$size/apps/merivane.png"; then
      rm -f -- "$icon"
      say "  removed $icon"
    fi
  done
  drop_scheme_default
  refresh_desktop_database
  if [ -e "$dest" ]; then
    rm -rf -- "$dest"
    say "  removed $dest"
  fi
  # The version an update replaced, kept for going back.
  previous=$parent/.merivane.previous
  if is_ours "$previous" && [ "$(stat -c %u -- "$previous")" = "$(id -u)" ]; then
    rm -rf -- "$previous"
    say "  removed $previous"
  fi
  say "The practice's data in $data_home/care.merivane.app was left as it is."
}

# The program's path as the first word of a desktop entry's Exec key. A path
# with none of the characters the desktop entry rules reserve stands as it
# is: Debian's xdg-open outside GNOME and KDE runs that word literally, so a
# quoted one fails there. Otherwise it goes in double quotes with ", `, $ and
# \ escaped by a backslash, and every backslash doubled once more for the key
# file's own escapes. A literal % is %% either way. A line break cannot be
# carried: the status is 1.
desktop_exec() {
  case $1 in *"
"*) return 1 ;; esac
  case $1 in
    *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\`\(\)]*)
      printf '"%s"' "$(printf '%s' "$1" | sed -e 's/%/%%/g' -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g')" ;;
    *) printf '%s' "$1" | sed -e 's/%/%%/g' ;;
  esac
}

install() {
  src=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
  is_ours "$src" && [ -f "$src/bin/merivane" ] || die "$src is not a Merivane release folder"
  if [ -e "$dest" ] && ! is_ours "$dest"; then
    die "$dest exists and was not made by this installer; nothing was changed"
  fi
  exec_path=$(desktop_exec "$dest/bin/merivane") || die "the install path $dest holds a line break, which a desktop entry cannot carry; nothing was changed"

  mkdir -p -- "$parent"
  if [ "$src" != "$(cd -- "$dest" 2> /dev/null && pwd -P || true)" ]; then
    # Copied beside the target first, so that a failed or interrupted copy
    # leaves any earlier install as it was; the swap comes only once the new
    # tree is complete.
    stage=$(mktemp -d -- "$parent/.merivane.install-XXXXXX")
    trap finish_stage EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    mkdir -- "$stage/new"
    cp -R -P -- "$src/." "$stage/new/"
    if [ ! -e "$dest" ]; then
      mv -T -- "$stage/new" "$dest"
    elif exchange "$stage/new" "$dest"; then
      mv -T -- "$stage/new" "$stage/old"
    else
      # Two renames: a signal waits until both are done.
      interrupted=
      trap 'interrupted=130' INT
      trap 'interrupted=143' TERM
      trap 'interrupted=129' HUP
      mv -T -- "$dest" "$stage/old"
      mv -T -- "$stage/new" "$dest"
      trap 'exit 130' INT
      trap 'exit 143' TERM
      trap 'exit 129' HUP
      [ -z "$interrupted" ] || exit "$interrupted"
    fi
    finish_stage
    trap - EXIT INT TERM HUP
  fi
  say "Installed Merivane:"
  say "  program:        $dest"

  mkdir -p -- "$data_home/applications"
  tmp=$(mktemp -- "$desktop.XXXXXX")
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      Exec=merivane*) printf 'Exec=%s%s\n' "$exec_path" "${line#Exec=merivane}" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done < "$dest/share/applications/merivane.desktop" > "$tmp"
  chmod 644 -- "$tmp"
  mv -f -T -- "$tmp" "$desktop"
  say "  desktop entry:  $desktop"
  case $dest in
    *%*) say "  note: the install path holds a %, so some desktops (those using GLib, such as GNOME) cannot start Merivane from a merivane: link; installing under a home folder without % avoids this" ;;
  esac

  for size in $icon_sizes; do
    mkdir -p -- "$data_home/icons/hicolor/$size/apps"
    put_file "$dest/share/icons/hicolor/$size/apps/merivane.png" "$data_home/icons/hicolor/$size/apps/merivane.png"
  done
  say "  icons:          $data_home/icons/hicolor/*/apps/merivane.png"

  mkdir -p -- "$data_home/metainfo"
  put_file "$dest/share/metainfo/care.merivane.app.metainfo.xml" "$metainfo"
  say "  metainfo:       $metainfo"

  refresh_desktop_database
  if command -v xdg-mime > /dev/null 2>&1; then
    mkdir -p -- "$config_home"
    if XDG_DATA_HOME=$data_home XDG_CONFIG_HOME=$config_home xdg-mime default merivane.desktop "$scheme"; then
      say "  merivane: link handler registered in $mimeapps"
    else
      say "  merivane: link handler not registered (xdg-mime failed)"
    fi
  else
    say "  merivane: link handler not registered: xdg-mime is not installed"
  fi
  say "The practice's data will live in $data_home/care.merivane.app."
  say "Merivane updates itself in $dest; remove it with: $dest/install.sh --uninstall"
}

refuse_other_users_home
recover_interrupted_install
"$mode"
