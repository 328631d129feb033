#!/bin/bash
# The whole release loop with real peers: a minisign key pair (with a
# password) made here, `make release` for the current version and a newer one
# (one build tree, reused between the versions and between runs), the older
# archive installed with its install.sh into a temporary home, a local HTTPS
# server with a certificate made here and trusted only through the build's
# test CA setting. The installed copy, started normally, finds, verifies and
# installs the newer release; the tray offers the restart, and after it the
# running process is the new binary. Then install.sh --uninstall, and the
# .deb: its contents, and its copy leaving updates to the package manager.
set -uo pipefail

src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=release_kit.sh
. "$src/tests/e2e/release_kit.sh"

if [ -z "${MERIVANE_E2E_INNER:-}" ]; then
  release_kit_start
  release "$current" "$tmp/dist-old"
  echo "ok   make release $current"
  release "$newer" "$tmp/dist-new"
  echo "ok   make release $newer"
  if grep -qF "$password" "$tmp/release.log"; then fail "the key's password appears in the release output"; fi

  arch=$(uname -m)
  old_archive="$tmp/dist-old/merivane-$current-linux-$arch.tar.gz"
  new_archive="$tmp/dist-new/merivane-$newer-linux-$arch.tar.gz"
  [ -f "$old_archive" ] && [ -f "$old_archive.minisig" ] && [ -f "$tmp/dist-old/latest.json" ] ||
    fail "dist/ lacks the archive, its signature or latest.json"
  listing=$(tar -tzf "$new_archive")
  tops=$(cut -d/ -f1 <<< "$listing" | sort -u)
  [ "$tops" = "merivane-$newer" ] || fail "the archive's top-level folders: $tops"
  for f in install.sh .merivane-install bin/merivane bin/uv share/merivane/resources/src/combined_dashboard.py; do
    grep -qxF "merivane-$newer/$f" <<< "$listing" || fail "the archive lacks $f"
  done
  zcat "$new_archive" > "$tmp/new.tar"
  if grep -aqF "$password" "$tmp/new.tar"; then fail "the key's password is in the archive"; fi
  grep -qF "$(printf 'version:%s\tplatform:linux-%s-tar' "$newer" "$arch")" "$new_archive.minisig" ||
    fail "the trusted comment does not name the version and platform"
  minisign -V -q -p "$tmp/release.pub" -m "$new_archive" || fail "minisign does not verify the release"
  python3 - "$tmp/dist-new/latest.json" "$newer" "$base/merivane-$newer-linux-$arch.tar.gz" "$arch" \
    "$(base64 -w0 "$new_archive.minisig")" <<'PY' || fail "latest.json does not describe the release"
import json, sys
path, version, url, arch, sig = sys.argv[1:]
m = json.load(open(path))
entry = m["platforms"][f"linux-{arch}-tar"]
assert m["version"] == version and m["notes"] and m["pub_date"].endswith("Z"), m
assert entry == {"url": url, "signature": sig}, entry
PY
  echo "ok   the releases hold one folder with install.sh, the marker, bin/ and share/, signed for their version"

  # The older release, installed as its user would, into a temporary home.
  mkdir -p "$tmp/unpack" "$tmp/home"
  tar -xzf "$old_archive" -C "$tmp/unpack"
  export HOME="$tmp/home"
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
  "$tmp/unpack/merivane-$current/install.sh" > "$tmp/install.out" 2>&1 || { cat "$tmp/install.out"; fail "install.sh"; }
  dest="$HOME/.local/opt/merivane"
  desktop="$HOME/.local/share/applications/merivane.desktop"
  metainfo="$HOME/.local/share/metainfo/care.merivane.app.metainfo.xml"
  for p in "$dest" "$desktop" "$metainfo"; do grep -qF "$p" "$tmp/install.out" || fail "install.sh does not say where $p went"; done
  [ -x "$dest/bin/merivane" ] && [ -f "$dest/.merivane-install" ] || fail "the program is not in $dest"
  grep -qxF "Exec=$dest/bin/merivane %u" "$desktop" || fail "the desktop entry's Exec is not the absolute path, unquoted"
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
  appstreamcli validate --no-net "$metainfo" > /dev/null || fail "appstreamcli validate"
  [ -f "$HOME/.local/share/icons/hicolor/128x128/apps/merivane.png" ] || fail "no icon"
  grep -qxF "x-scheme-handler/merivane=merivane.desktop" "$HOME/.config/mimeapps.list" ||
    fail "the merivane: scheme handler is not registered"
  echo "ok   install.sh put the program, a valid desktop entry and metainfo, icons and the scheme handler in place"

  cp "$new_archive" "$new_archive.minisig" "$tmp/www/"
  cp "$tmp/dist-new/latest.json" "$tmp/www/latest.json"

  mkdir -m 700 "$tmp/run"
  export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1 MERIVANE_E2E_INNER="$tmp" MERIVANE_E2E_CURRENT="$current"
  export MERIVANE_E2E_NEWER="$newer" MERIVANE_E2E_REL="$rel"
  timeout 400 xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- bash "$0"
  exit $?
fi

tmp="$MERIVANE_E2E_INNER"
dest="$HOME/.local/opt/merivane"
data="$HOME/.local/share/care.merivane.app"
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null' EXIT

# Past first-run setup, so that a launch is a normal one and checks for
# updates; the sample back end needs only the standard library.
prepare_data() {  # prepare_data <data dir>
  mkdir -p "$1/venv/bin"
  ln -sf "$(command -v python3)" "$1/venv/bin/python"
  touch "$1/setup_complete"
  "$src/tests/support/record_environment.sh" "$src/sample-backend" "$1"
}

prepare_data "$data"
"$dest/bin/merivane" 2> "$tmp/app.log" &
pid=$!
wait_for 200 grep -qs "Update installed — restart to apply." "$data/updater.log"
check $? "the installed copy finds, verifies and installs v$MERIVANE_E2E_NEWER"
grep -q "Checking for updates (current v$MERIVANE_E2E_CURRENT)" "$data/updater.log"
check $? "the check came from the running v$MERIVANE_E2E_CURRENT"
[ "$("$dest/bin/merivane" --version)" = "Merivane $MERIVANE_E2E_NEWER" ]
check $? "the install folder now holds v$MERIVANE_E2E_NEWER"
[ ! /proc/$pid/exe -ef "$dest/bin/merivane" ]
check $? "the running process is still the old binary"
[ -z "$(find "$HOME/.local/opt" -mindepth 1 -maxdepth 1 ! -name merivane ! -name .merivane.previous)" ] &&
  [ "$("$HOME/.local/opt/.merivane.previous/bin/merivane" --version)" = "Merivane $MERIVANE_E2E_CURRENT" ]
check $? "beside the install only the replaced v$MERIVANE_E2E_CURRENT, kept for going back"
wait_for 20 tray_has "↻ Restart to apply update"
check $? "the tray offers the restart"

tray_click "↻ Restart to apply update"
wait_for 30 test /proc/$pid/exe -ef "$dest/bin/merivane"
check $? "after the restart the running process is the new binary"
wait_for 30 tray_has "Quit"
check $? "the new binary is up, with its tray"
tray_click "Quit"
wait_for 30 bash -c "! kill -0 $pid 2>/dev/null"
check $? "the new binary quits from its tray"
pid=""

# Uninstall: everything install.sh put in place goes, the data stays.
printf 'keep me\n' > "$data/practice-note.txt"
"$dest/install.sh" --uninstall > "$tmp/uninstall.out" 2>&1
check $? "install.sh --uninstall"
left=$(find "$HOME/.local/opt" "$HOME/.local/share/applications" "$HOME/.local/share/metainfo" \
  "$HOME/.local/share/icons" -type f ! -name mimeinfo.cache 2>/dev/null)
[ -z "$left" ] && ! grep -q merivane "$HOME/.config/mimeapps.list"
check $? "the uninstall removes the program, desktop entry, metainfo, icons and scheme handler${left:+ (left: $left)}"
[ "$(cat "$data/practice-note.txt")" = "keep me" ]
check $? "the practice's data stays"

# The administrators' package, from the same build tree.
DEB_BUILD="$MERIVANE_E2E_REL" DEB_BUILD_TYPE=RelWithDebInfo DIST="$tmp/deb" VERSION="$MERIVANE_E2E_CURRENT" "$MERIVANE_SOURCE_DIR/scripts/deb.sh" \
  > "$tmp/deb.log" 2>&1
check $? "make deb's script builds a package"
deb=$(ls "$tmp"/deb/merivane_*.deb 2>/dev/null | head -1)
contents=$(dpkg-deb -c "$deb" 2>/dev/null | awk '{print $6}')
missing=""
for f in ./usr/bin/merivane ./usr/lib/merivane/merivane ./usr/lib/merivane/uv ./usr/share/applications/merivane.desktop \
  ./usr/share/icons/hicolor/128x128/apps/merivane.png ./usr/share/metainfo/care.merivane.app.metainfo.xml \
  ./usr/share/merivane/resources/src/combined_dashboard.py; do
  grep -qxF "$f" <<< "$contents" || missing="$missing $f"
done
[ -z "$missing" ]
check $? "dpkg-deb -c lists the program, uv, desktop entry, icon, metainfo and resources${missing:+ (missing:$missing)}"
grep -q libwebkit2gtk-4.1 <<< "$(dpkg-deb -f "$deb" Depends)"
check $? "the package's dependencies come from the shared-library scan"
grep -q "MimeType=x-scheme-handler/merivane;" <<< "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/merivane.desktop)"
check $? "the packaged desktop entry handles merivane: links"

mkdir -p "$tmp/root"
dpkg-deb -x "$deb" "$tmp/root"
export HOME="$tmp/home2"
data="$HOME/.local/share/care.merivane.app"
prepare_data "$data"
"$tmp/root/usr/bin/merivane" 2> "$tmp/deb-app.log" &
pid=$!
wait_for 200 grep -qs "Updates for this copy come from the system's package manager" "$data/updater.log"
[ "$(grep -c "Updates for this copy come from the system's package manager" "$data/updater.log")" = 1 ] &&
  ! grep -q "Checking for updates" "$data/updater.log"
check $? "the packaged copy logs once that updates come from the package manager, and does not check"
wait_for 20 tray_has "Quit" && ! tray_has "⚠ Last update didn't complete — open Help" && ! tray_has "↻ Restart to apply update"
check $? "the packaged copy leaves the tray alone"
kill -TERM "$pid"
wait "$pid" 2>/dev/null
pid=""

if [ $failures -ne 0 ]; then
  for f in "$tmp"/*.log; do echo "--- $f"; grep -v '^dbus-daemon' "$f" | tail -20; done
  echo "--- updater.log"; cat "$tmp"/home*/.local/share/care.merivane.app/updater.log 2>/dev/null
fi
verdict
