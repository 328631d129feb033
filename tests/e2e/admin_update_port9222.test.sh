#!/bin/bash
# An installed copy that only an administrator can update: a release made
# with `make release` (the build tree the update loop's run keeps), unpacked
# below folders only root may change, in a folder nobody may write (the
# immutable attribute, which stops root too). A newer release, signed here
# for its version and platform, is served by a local HTTPS server. The copy,
# started normally, must announce the update (updater.log, the tray) and
# must not bring up a password prompt; only after the user chooses
# "Install update…" (through the tray's D-Bus menu, as a panel would) does
# the stand-in for pkexec run, once: it records its call, lifts the
# attribute and runs the command it was given as root, as pkexec does. Then
# the install folder holds the newer release and the tray offers the
# restart.
set -uo pipefail

src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=release_kit.sh
. "$src/tests/e2e/release_kit.sh"

if [ -z "${MERIVANE_E2E_INNER:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for folders only root can change"; exit 0; }
  release_kit_start
  locked=$(mktemp -d -p /run)
  cleanup() {
    chattr -i "$locked/apps" 2>/dev/null
    rm -rf "$locked"
    release_kit_end
  }
  trap cleanup EXIT
  release "$current" "$tmp/dist"
  echo "ok   make release $current"

  # The newer release: the same program in a folder named for the newer
  # version, with a file that tells it apart, signed for that version.
  arch=$(uname -m)
  mkdir -p "$tmp/new"
  tar -xzf "$tmp/dist/merivane-$current-linux-$arch.tar.gz" -C "$tmp/new"
  mv "$tmp/new/merivane-$current" "$tmp/new/merivane-$newer"
  printf 'application=merivane\nversion=%s\n' "$newer" > "$tmp/new/merivane-$newer/.merivane-install"
  echo "$newer" > "$tmp/new/merivane-$newer/share/merivane/release-$newer"
  publish_release "$tmp/new" "$newer"

  # The copy an administrator installed: below root's folders, in one that
  # nobody may write.
  chmod 755 "$locked"
  mkdir -p "$locked/apps"
  tar -xzf "$tmp/dist/merivane-$current-linux-$arch.tar.gz" -C "$locked/apps"
  mv "$locked/apps/merivane-$current" "$locked/apps/merivane"
  chattr +i "$locked/apps" || fail "chattr +i (the file system keeps no immutable folders)"
  touch "$locked/apps/probe" 2>/dev/null && fail "the install's folder is still writable"

  # The stand-in for pkexec: records the call, then does as pkexec does once
  # the password is given.
  mkdir -p "$tmp/bin"
  cat > "$tmp/bin/pkexec" <<SH
#!/bin/sh
echo call >> "$tmp/pkexec.calls"
chattr -i "$locked/apps"
"\$@"
rc=\$?
chattr +i "$locked/apps"
exit \$rc
SH
  chmod 755 "$tmp/bin/pkexec"

  mkdir -p "$tmp/home" && mkdir -m 700 "$tmp/run"
  export HOME="$tmp/home" PATH="$tmp/bin:$PATH"
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
  export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1 MERIVANE_E2E_INNER="$tmp" MERIVANE_E2E_NEWER="$newer"
  export MERIVANE_E2E_INSTALL="$locked/apps/merivane"
  timeout 280 xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- bash "$0"
  exit $?
fi

tmp="$MERIVANE_E2E_INNER"
dest="$MERIVANE_E2E_INSTALL"
data="$HOME/.local/share/care.merivane.app"
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null' EXIT
pkexec_calls() { if [ -f "$tmp/pkexec.calls" ]; then wc -l < "$tmp/pkexec.calls"; else echo 0; fi; }


# Past first-run setup: a normal launch, which checks for updates.
mkdir -p "$data/venv/bin"
ln -sf "$(command -v python3)" "$data/venv/bin/python"
touch "$data/setup_complete"

"$dest/bin/merivane" 2> "$tmp/app.log" &
pid=$!
wait_for 200 grep -qs "is ready; installing it needs an administrator password" "$data/updater.log"
check $? "the copy announces the update in updater.log"
wait_for 20 tray_has "An update is ready; installing it needs an administrator password"
check $? "the tray says an administrator password is needed"
tray_has "Install update…"
check $? "the tray offers Install update…"
sleep 5
[ "$(pkexec_calls)" -eq 0 ]
check $? "no password prompt came before the user chose to install"
[ ! -e "$dest/share/merivane/release-$MERIVANE_E2E_NEWER" ]
check $? "nothing was installed meanwhile"

tray_click "Install update…"
check $? "Install update… was chosen"
wait_for 60 grep -qs "Update installed — restart to apply." "$data/updater.log"
check $? "the update is installed once the user chose it"
[ "$(pkexec_calls)" -eq 1 ]
check $? "the stand-in for pkexec ran exactly once"
[ -f "$dest/share/merivane/release-$MERIVANE_E2E_NEWER" ]
check $? "the install folder now holds v$MERIVANE_E2E_NEWER"
wait_for 20 tray_has "↻ Restart to apply update"
check $? "the tray offers the restart"
[ ! -e "$data/update-waiting.tar.gz" ]
check $? "the kept archive is gone"

tray_click "Quit"
wait_for 30 bash -c "! kill -0 $pid 2>/dev/null"
check $? "the application quits from its tray"
pid=""
[ "$failures" -eq 0 ] || { echo "--- updater.log"; cat "$data/updater.log"; echo "--- stderr"; tail -30 "$tmp/app.log"; exit 1; }
echo "PASS: an administrator update asks first"
