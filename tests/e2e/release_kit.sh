# Shared by the end-to-end scripts that make, sign and serve releases
# (update_loop, going_back, admin_update): sourced, not run, once $src is set.
#
# Before such a script re-runs itself under Xvfb:
#   release_kit_start       $tmp (removed at exit, with the server), $rel (the
#                           release build tree, shared by the three scripts
#                           and between runs), $current and the $newer
#                           version after it, a minisign key pair with a
#                           password in $tmp, a certificate for 127.0.0.1,
#                           and an HTTPS server for $tmp/www at $base,
#                           which writes each request's path to
#                           $tmp/requests.log
#   release VERSION DIST    `make release` of VERSION into DIST, for that
#                           server and key; a failure ends the run
#   publish_release DIR VERSION
#                           DIR/merivane-VERSION archived into $tmp/www,
#                           signed for its version and platform, and
#                           described in $tmp/www/latest.json
# Inside the display: check and verdict (checks.sh), wait_for, and the tray's
# menu over D-Bus (tray_has, tray_click).

# shellcheck source=checks.sh
. "$src/tests/e2e/checks.sh"

fail() { echo "FAIL $*"; exit 1; }

release_kit_start() {
  tmp=$(mktemp -d)
  server_pid=""
  trap release_kit_end EXIT
  # The release tree sits beside the normal build and is built like it, so
  # the compiler cache serves it all but the few files the release settings
  # change; the launch waits seconds, not the product's minute, to check.
  rel="${MERIVANE_RELEASE_BUILD_DIR:-${MERIVANE_E2E_BIN_DIR:?}/update-release}"
  release_test_settings=(RELEASE_BUILD_TYPE=RelWithDebInfo UPDATE_TEST_DELAY_MS=3000)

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
requests = os.path.join(os.path.dirname(port_file), "requests.log")
class Handler(http.server.SimpleHTTPRequestHandler):
    # One line a request, its path, for the scripts that count them.
    def log_request(self, code="-", size="-"):
        with open(requests, "a") as f:
            f.write(self.path + "\n")
    def log_message(self, *args):
        pass
handler = functools.partial(Handler, directory=root)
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
}

# release_kit_end: stops the server and removes $tmp; a script with more to
# undo calls it from its own exit trap.
release_kit_end() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$tmp"
}

release() {
  printf '%s\n' "$password" | make -s -C "$src" release VERSION="$1" SIGNING_KEY="$tmp/release.key" \
    UPDATE_ENDPOINT="$base/latest.json" UPDATE_PUBKEY="$(base64 -w0 "$tmp/release.pub")" DOWNLOAD_BASE="$base/" \
    RELEASE_BUILD="$rel" "${release_test_settings[@]}" DIST="$2" UPDATE_TEST_CA="$tmp/tls.crt" >> "$tmp/release.log" 2>&1 ||
    { tail -30 "$tmp/release.log"; fail "make release $1"; }
}

publish_release() {
  local dir=$1 version=$2 arch archive comment
  arch=$(uname -m)
  archive="merivane-$version-linux-$arch.tar.gz"
  tar --owner=0 --group=0 --numeric-owner -C "$dir" -czf "$tmp/www/$archive" "merivane-$version"
  comment=$(printf 'timestamp:%s\tfile:%s\tversion:%s\tplatform:linux-%s-tar' "$(date +%s)" "$archive" "$version" "$arch")
  printf '%s\n' "$password" | minisign -S -s "$tmp/release.key" -m "$tmp/www/$archive" -t "$comment" > /dev/null 2>&1 ||
    fail "minisign -S"
  python3 - "$tmp/www/latest.json" "$version" "$base/$archive" "linux-$arch-tar" "$tmp/www/$archive.minisig" <<'PY'
import base64, json, sys
path, version, url, platform, sig = sys.argv[1:]
with open(sig, "rb") as f:
    signature = base64.b64encode(f.read()).decode()
json.dump({"version": version, "platforms": {platform: {"url": url, "signature": signature}}}, open(path, "w"))
PY
}

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds; its status
# says whether it did in time (a check reports it, the run goes on).
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.3
  done
}

menu_path=/org/ayatana/NotificationItem/care_merivane_app_main/Menu
# menu_owner: the bus name that exports the tray menu.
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
# tray_menu: the tray menu's layout over D-Bus, as a panel reads it.
tray_menu() {
  local owner
  owner=$(menu_owner) || return 1
  gdbus call --session --dest "$owner" --object-path "$menu_path" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]'
}
tray_has() { grep -qF "'label': <'$1'>" <<< "$(tray_menu)"; }
# tray_click LABEL: the item activated as a panel does on a click.
tray_click() {
  local owner layout id
  owner=$(menu_owner) || return 1
  layout=$(gdbus call --session --dest "$owner" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]') || return 1
  id=$(grep -o "([0-9]*, {[^}]*'label': <'$1'>" <<< "$layout" | grep -o "^([0-9]*" | tr -d '(')
  [ -n "$id" ] || return 1
  gdbus call --session --dest "$owner" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.Event -- "$id" clicked '<int32 0>' 0 > /dev/null
}
