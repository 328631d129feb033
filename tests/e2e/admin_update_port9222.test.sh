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

if [ -z "${MERIVANE_E2E_INNER:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for folders only root can change"; exit 0; }
  tmp=$(mktemp -d)
  locked=$(mktemp -d -p /run)
  server_pid=""
  cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    chattr -i "$locked/apps" 2>/dev/null
    rm -rf "$tmp" "$locked"
  }
  trap cleanup EXIT
  # The release tree sits beside the normal build and is built like it, so
  # the compiler cache serves it all but the few files the release settings
  # change; the launch waits seconds, not the product's minute, to check.
  rel="${MERIVANE_RELEASE_BUILD_DIR:-${MERIVANE_E2E_BIN_DIR:?}/update-release}"
  release_test_settings=(RELEASE_BUILD_TYPE=RelWithDebInfo UPDATE_TEST_DELAY_MS=3000)
  fail() { echo "FAIL $*"; exit 1; }

  current=$("${MERIVANE_BIN:?}" --version 2>/dev/null | sed 's/^Merivane //')
  [[ $current =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || fail "unexpected version \"$current\""
  newer="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))"

  password="e2e-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  printf '%s\n%s\n' "$password" "$password" | minisign -G -p "$tmp/release.pub" -s "$tmp/release.key" > /dev/null 2>&1 ||
    fail "minisign -G"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/tls.key" \
    -out "$tmp/tls.crt" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 > /dev/null 2>&1 ||
    fail "openssl req"

  mkdir -p "$tmp/www"
  cat > "$tmp/server.py" <<'PY'
import functools, http.server, os, ssl, sys
root, cert, key, port_file = sys.argv[1:]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
handler.func.log_message = lambda *args: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
PY
  python3 "$tmp/server.py" "$tmp/www" "$tmp/tls.crt" "$tmp/tls.key" "$tmp/port" &
  server_pid=$!
  for _ in $(seq 1 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
  port=$(cat "$tmp/port") || fail "the HTTPS server did not start"
  base="https://127.0.0.1:$port"

  printf '%s\n' "$password" | make -s -C "$src" release VERSION="$current" SIGNING_KEY="$tmp/release.key" \
    UPDATE_ENDPOINT="$base/latest.json" UPDATE_PUBKEY="$(base64 -w0 "$tmp/release.pub")" DOWNLOAD_BASE="$base/" \
    RELEASE_BUILD="$rel" "${release_test_settings[@]}" DIST="$tmp/dist" UPDATE_TEST_CA="$tmp/tls.crt" >> "$tmp/release.log" 2>&1 ||
    { tail -30 "$tmp/release.log"; fail "make release $current"; }
  echo "ok   make release $current"

  # The newer release: the same program in a folder named for the newer
  # version, with a file that tells it apart, signed for that version.
  arch=$(uname -m)
  mkdir -p "$tmp/new"
  tar -xzf "$tmp/dist/merivane-$current-linux-$arch.tar.gz" -C "$tmp/new"
  mv "$tmp/new/merivane-$current" "$tmp/new/merivane-$newer"
  printf 'application=merivane\nversion=%s\n' "$newer" > "$tmp/new/merivane-$newer/.merivane-install"
  echo "$newer" > "$tmp/new/merivane-$newer/share/merivane/release-$newer"
  new_archive="merivane-$newer-linux-$arch.tar.gz"
  tar --owner=0 --group=0 --numeric-owner -C "$tmp/new" -czf "$tmp/www/$new_archive" "merivane-$newer"
  comment=$(printf 'timestamp:%s\tfile:%s\tversion:%s\tplatform:linux-%s-tar' "$(date +%s)" "$new_archive" "$newer" "$arch")
  printf '%s\n' "$password" | minisign -S -s "$tmp/release.key" -m "$tmp/www/$new_archive" -t "$comment" > /dev/null 2>&1 ||
    fail "minisign -S"
  python3 - "$tmp/www/latest.json" "$newer" "$base/$new_archive" "linux-$arch-tar" "$tmp/www/$new_archive.minisig" <<'PY'
import base64, json, sys
path, version, url, platform, sig = sys.argv[1:]
with open(sig, "rb") as f:
    signature = base64.b64encode(f.read()).decode()
json.dump({"version": version, "platforms": {platform: {"url": url, "signature": signature}}}, open(path, "w"))
PY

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
failures=0
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null' EXIT
check() {  # check <condition status> <text>
  if [ "$1" -eq 0 ]; then echo "ok   $2"; else echo "FAIL $2"; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for <seconds> <command...>
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.3
  done
}
pkexec_calls() { if [ -f "$tmp/pkexec.calls" ]; then wc -l < "$tmp/pkexec.calls"; else echo 0; fi; }

menu_path=/org/ayatana/NotificationItem/care_merivane_app_main/Menu
menu_owner() {
  local n
  for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
               --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
    if gdbus introspect --session --dest "$n" --object-path "$menu_path" 2>/dev/null | grep -q com.canonical.dbusmenu; then
      echo "$n"
      return 0
    fi
  done
  return 1
}
tray_menu() {
  local owner
  owner=$(menu_owner) || return 1
  gdbus call --session --dest "$owner" --object-path "$menu_path" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]'
}
tray_has() { grep -qF "'label': <'$1'>" <<< "$(tray_menu)"; }
tray_click() {
  local owner layout id
  owner=$(menu_owner) || return 1
  layout=$(tray_menu) || return 1
  id=$(grep -o "([0-9]*, {'label': <'$1'>}" <<< "$layout" | grep -o "^([0-9]*" | tr -d '(')
  [ -n "$id" ] || return 1
  gdbus call --session --dest "$owner" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.Event -- "$id" clicked '<int32 0>' 0 > /dev/null
}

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
