#!/bin/bash
# Going back after an update, with the real binary: `make release` for the
# current version and the next one (the update loop's build tree), the newer
# one's back end changed to migrate the practice database when it starts
# (a table it adds), served and signed here as the update loop does. The
# current release, installed with install.sh, updates itself and restarts
# as the newer one, whose start copies the data first ("before-<newer>") and
# whose back end then changes the database. "Go back to version <current>…"
# is chosen in the tray (the question answered by the test builds' scripted
# answer), and the process is killed at the marked step after the data went
# back and before the install did. The next start finishes going back: the
# older binary runs, the database is the one from before the update byte
# for byte, the newer data is in a set-aside copy, and the newer version is
# not offered again.
set -uo pipefail

src="${MERIVANE_SOURCE_DIR:?}"

if [ -z "${MERIVANE_E2E_INNER:-}" ]; then
  tmp=$(mktemp -d)
  server_pid=""
  trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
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

  release() {  # release <version> <dist>
    printf '%s\n' "$password" | make -s -C "$src" release VERSION="$1" SIGNING_KEY="$tmp/release.key" \
      UPDATE_ENDPOINT="$base/latest.json" UPDATE_PUBKEY="$(base64 -w0 "$tmp/release.pub")" DOWNLOAD_BASE="$base/" \
      RELEASE_BUILD="$rel" "${release_test_settings[@]}" DIST="$2" UPDATE_TEST_CA="$tmp/tls.crt" >> "$tmp/release.log" 2>&1
  }
  release "$current" "$tmp/dist-old" || { tail -30 "$tmp/release.log"; fail "make release $current"; }
  release "$newer" "$tmp/dist-new" || { tail -30 "$tmp/release.log"; fail "make release $newer"; }
  echo "ok   make release $current and $newer"

  # The newer release's back end migrates the database before it serves:
  # a table named for its version, added once.
  arch=$(uname -m)
  mkdir -p "$tmp/new"
  tar -xzf "$tmp/dist-new/merivane-$newer-linux-$arch.tar.gz" -C "$tmp/new"
  dashboard="$tmp/new/merivane-$newer/share/merivane/resources/src/combined_dashboard.py"
  python3 - "$dashboard" "$newer" <<'PY' || fail "the newer back end could not be changed"
import sys
path, version = sys.argv[1:]
text = open(path).read()
mark = "    try:\n        server = DashboardServer(ctx)\n"
assert mark in text
table = "migrated_to_" + version.replace(".", "_")
migration = ("    with sqlite3.connect(str(data_dir / 'practice.db')) as db:\n"
             f"        db.execute('CREATE TABLE IF NOT EXISTS {table} (at TEXT)')\n"
             f"        db.execute(\"INSERT INTO {table} VALUES (datetime('now'))\")\n")
open(path, "w").write(text.replace(mark, migration + mark, 1))
PY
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

  mkdir -p "$tmp/unpack" "$tmp/home"
  tar -xzf "$tmp/dist-old/merivane-$current-linux-$arch.tar.gz" -C "$tmp/unpack"
  export HOME="$tmp/home"
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
  "$tmp/unpack/merivane-$current/install.sh" > "$tmp/install.out" 2>&1 || { cat "$tmp/install.out"; fail "install.sh"; }

  mkdir -m 700 "$tmp/run"
  export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1 MERIVANE_E2E_INNER="$tmp" MERIVANE_E2E_CURRENT="$current"
  export MERIVANE_E2E_NEWER="$newer"
  timeout 600 xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- bash "$0"
  exit $?
fi

tmp="$MERIVANE_E2E_INNER"
current="$MERIVANE_E2E_CURRENT"
newer="$MERIVANE_E2E_NEWER"
dest="$HOME/.local/opt/merivane"
kept="$HOME/.local/opt/.merivane.previous"
data="$HOME/.local/share/care.merivane.app"
table="migrated_to_${newer//./_}"
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null' EXIT
source "$src/tests/e2e/checks.sh"
wait_for() {  # wait_for <seconds> <command...>
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.3
  done
}
menu_path=/org/ayatana/NotificationItem/care_merivane_app_main/Menu
tray_menu() {
  local n
  for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
               --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
    if gdbus introspect --session --dest "$n" --object-path "$menu_path" 2>/dev/null | grep -q com.canonical.dbusmenu; then
      echo "$n"
      gdbus call --session --dest "$n" --object-path "$menu_path" --method com.canonical.dbusmenu.GetLayout -- 0 -1 \
        '["label", "enabled"]'
      return 0
    fi
  done
  return 1
}
tray_has() { grep -qF "'label': <'$1'>" <<< "$(tray_menu)"; }
tray_click() {  # tray_click <label>
  local out owner id
  out=$(tray_menu) || return 1
  owner=$(head -1 <<< "$out")
  id=$(grep -o "([0-9]*, {[^}]*'label': <'$1'>" <<< "$out" | grep -o "^([0-9]*" | tr -d '(')
  [ -n "$id" ] || return 1
  gdbus call --session --dest "$owner" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.Event -- "$id" clicked '<int32 0>' 0 > /dev/null
}
db_has_table() { python3 -c "import sqlite3,sys; c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro', uri=True); sys.exit(0 if c.execute(\"select 1 from sqlite_master where name=?\", (sys.argv[2],)).fetchone() else 1)" "$1" "$2"; }
# Asked afresh on every try of wait_for: the process may exec a new binary.
runs_version() { [ -n "$pid" ] && [ "$("/proc/$pid/exe" --version 2>/dev/null)" = "Merivane $1" ]; }

# Past first-run setup, with a practice database the back end made.
mkdir -p "$data/venv/bin"
ln -sf "$(command -v python3)" "$data/venv/bin/python"
touch "$data/setup_complete"
"$src/tests/support/record_environment.sh" "$dest/share/merivane/resources" "$data"
PYTHONPATH="$dest/share/merivane/resources/src" python3 -c 'import practice_store, sys; practice_store.init_db(sys.argv[1])' "$data" ||
  { echo "FAIL the practice database could not be made"; exit 1; }
sum_before=$(sha256sum < "$data/practice.db")

"$dest/bin/merivane" 2> "$tmp/app1.err" &
pid=$!
wait_for 120 grep -qs "Update installed — restart to apply." "$data/updater.log"
check $? "v$current installs v$newer"
grep -qx "version=$current" "$kept/.merivane-install" 2>/dev/null && [ -x "$kept/bin/merivane" ]
check $? "the replaced v$current is kept beside the install"
wait_for 20 tray_has "↻ Restart to apply update"
tray_click "↻ Restart to apply update"
wait_for 40 runs_version "$newer"
check $? "after the restart v$newer runs"
wait_for 60 db_has_table "$data/practice.db" "$table"
check $? "the v$newer back end changed the database"
ls -d "$data"/snapshots/*-before-"$newer" > /dev/null 2>&1
check $? "the first start of v$newer copied the data first"
wait_for 20 tray_has "Go back to version $current…"
check $? "the tray offers Go back to version $current…"

# Going back, killed after the data went back and before the install did.
kill -TERM "$pid"; wait "$pid" 2>/dev/null; pid=""
MERIVANE_TEST_CONFIRM=yes MERIVANE_TEST_KILL_AT=going-back:install "$dest/bin/merivane" 2> "$tmp/app2.err" &
pid=$!
wait_for 40 tray_has "Go back to version $current…"
tray_click "Go back to version $current…"
check $? "Go back to version $current… was chosen"
wait_for 60 bash -c "! kill -0 $pid 2>/dev/null"
check $? "the process was killed at the marked step"
grep -qF "test answer to the question \"Go back to version $current?\": yes" "$tmp/app2.err"
check $? "the question was asked first"
pid=""
[ "$("$dest/bin/merivane" --version)" = "Merivane $newer" ] && [ -f "$data/snapshots/.going-back.json" ]
check $? "the kill left v$newer in place with the steps recorded"

# The next start finishes going back and starts v$current in its place.
"$dest/bin/merivane" 2> "$tmp/app3.err" &
pid=$!
wait_for 60 runs_version "$current"
check $? "the next start finished going back: v$current runs"
[ "$("$dest/bin/merivane" --version)" = "Merivane $current" ] && [ ! -e "$kept" ]
check $? "the install holds v$current, and v$newer is gone"
before_copy=$(ls -d "$data"/snapshots/*-before-"$newer" 2>/dev/null | head -1)
[ "$(sha256sum < "$data/practice.db")" = "$(sha256sum < "$before_copy/practice.db")" ] &&
  [ "$(sha256sum < "$data/practice.db")" = "$sum_before" ]
check $? "the database is the one from before the update, byte for byte"
aside=$(ls -d "$data"/snapshots/*-set-aside-"$newer" 2>/dev/null | head -1)
[ -n "$aside" ] && db_has_table "$aside/practice.db" "$table"
check $? "the v$newer data is in a set-aside copy"
[ "$(cat "$data/refused-version" 2>/dev/null)" = "$newer" ] && [ ! -e "$data/snapshots/.going-back.json" ]
check $? "v$newer is recorded as refused, and the steps are done"
wait_for 60 grep -qs "Up to date (v$current)" "$data/updater.log"
check $? "v$current checks again and finds itself up to date"
grep -q "v$newer is not offered again" "$data/updater.log" &&
  [ "$(grep -c "Update available: v$newer" "$data/updater.log")" = 1 ]
check $? "v$newer is not offered again"

kill -TERM "$pid"; wait "$pid" 2>/dev/null; pid=""
if [ $failures -ne 0 ]; then
  for f in "$tmp"/app*.err; do echo "--- $f"; grep -v '^dbus-daemon' "$f" | tail -20; done
  echo "--- updater.log"; cat "$data/updater.log"
fi
verdict
