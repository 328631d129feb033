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
# shellcheck source=release_kit.sh
. "$src/tests/e2e/release_kit.sh"

if [ -z "${MERIVANE_E2E_INNER:-}" ]; then
  release_kit_start
  release "$current" "$tmp/dist-old"
  release "$newer" "$tmp/dist-new"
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
  publish_release "$tmp/new" "$newer"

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
