#!/bin/bash
# The practice's own copy of its data, with the real binary under Xvfb on a
# completed installation of the sample back end in a temporary home:
#  - the first start of this version copies the data before its server reads
#    it, and records the version;
#  - the tray's "Back up practice data…" writes one archive into the chosen
#    folder, named for the practice, readable by its owner only, with the
#    server serving again afterwards;
#  - after the data changes, "Restore from backup…" asks first (naming the
#    practice), then puts the data back as it was at the backup while the
#    application runs: the dashboard shows the old client list, and the
#    changed data is kept in a set-aside snapshot, nothing lost;
#  - the Python environment stays where it is, and no work is left for the
#    next start to finish.
# The chooser and the question are answered by the test builds' answer hooks
# (MERIVANE_TEST_CHOOSE_PATH_FROM, MERIVANE_TEST_CONFIRM, util/fault.h);
# menu items are clicked over D-Bus as a panel would; pages are read through
# WebKitGTK's remote inspector.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start backup_restore 1600x1000x24
clients=http://127.0.0.1:9222/clients
answer="$tmp/chooser-answer"
backups="$HOME/Practice backups"

launch_env=(MERIVANE_TEST_CHOOSE_PATH_FROM="$answer" MERIVANE_TEST_CONFIRM=yes)

err_has() { grep -qF "$1" "$tmp/app$run.err"; }
log_has() { grep -qF "$1" "$data/updater.log" 2>/dev/null; }
sql() { python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute(sys.argv[2]); c.commit()' "$data/practice.db" "$1"; }
# The client list the dashboard's tab shows after a reload: what the user
# sees of the data the server serves now.
served_clients() {
  page_eval "$clients" "location.reload()" >/dev/null 2>"$tmp/served.err" || true
  sleep 1.5
  page_eval "$clients" "document.readyState === 'complete' ? document.body.innerText : 'loading'" \
    2>>"$tmp/served.err" | tee "$tmp/served.txt"
}
serves() { served_clients | grep -qF "$1"; }
serves_not() { local page; page=$(served_clients) && grep -qF "Everyone you work with" <<<"$page" && ! grep -qF "$1" <<<"$page"; }
# wait_serving SECONDS WHAT COMMAND...: wait_for, telling on a timeout what
# the page got last.
wait_serving() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] ||
      fail "timed out after ${limit}s waiting for $what; the page got: $(head -c 400 "$tmp/served.txt") $(cat "$tmp/served.err")"
    sleep 0.5
  done
}
# The practice's files and their contents under a folder: not the logs (the
# application writes to updater.log throughout), the environment, the copies,
# WebKit's storage, nor the shell's own records of this run (the server's
# pid, the open tabs, the version that ran).
tree_of() {
  (cd "$1" && find . \( -path ./venv -o -path ./venv_built_from -o -path ./snapshots -o -path ./server.pid \
      -o -path ./webkit -o -path ./cache -o -path ./.cache -o -name __pycache__ \
      -o -path ./last_route -o -path ./last_run_version -o -name '*.log' -o -name '*.log.[0-9]*' \) -prune \
      -o -type f -print0 | sort -z | xargs -0 sha256sum)
}
# Work folders and the journal a backup or restore leaves while it runs.
work_left() { find "$data/snapshots" -mindepth 1 -maxdepth 1 -name '.*' | grep -q .; }

port_open && fail "port 9222 is already in use; this test needs it"

# --- a completed installation with a client and a practice name -------------------
"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$src/sample-backend" "$data"
echo '{"focused":0,"routes":["/clients"]}' >"$data/last_route"
sed -i 's/^  business_name: ""/  business_name: "Riverside Counselling"/' "$data/config.yaml"
grep -qF 'Riverside Counselling' "$data/config.yaml" || fail "could not name the practice in config.yaml"
sql "INSERT INTO clients (full_name) VALUES ('Ada Before')"
mkdir -p "$data/letters/2026"
echo "Dear Ada, as at the backup." >"$data/letters/2026/ada.txt"
mkdir -p "$backups"
version=$("$bin" --version | grep -o '[0-9][0-9A-Za-z.+~-]*' | head -1)
[ -n "$version" ] || fail "no version from --version"

# --- 1. the first start of this version copies the data first -----------------------
launch
wait_for 60 "the clients tab" has_page "$clients"
wait_serving 30 "the clients page to list Ada" serves "Ada Before"
[ "$(tr -d '\n' <"$data/last_run_version")" = "$version" ] || fail "last_run_version is not $version: $(cat "$data/last_run_version" 2>&1)"
before=$(find "$data/snapshots" -mindepth 1 -maxdepth 1 -type d -name "*-before-$version" | head -1)
[ -n "$before" ] || fail "no before-$version snapshot: $(ls -A "$data/snapshots" 2>&1 | tr '\n' ' ')"
[ -f "$before/practice.db" ] && [ -f "$before/letters/2026/ada.txt" ] || fail "the snapshot lacks the practice data"
[ -e "$before/venv" ] && fail "the snapshot holds the Python environment"
[ "$(stat -c %a "$before")" = 700 ] || fail "the snapshot is not private: $(stat -c %a "$before")"
ok "the first start of $version copied the practice data (not the environment) before its server read it"

# --- 2. back up to a chosen folder ---------------------------------------------------
at_backup=$(tree_of "$data")
echo "$backups" >"$answer"
server_before=$(server_pids)
tray_click "Back up practice data…" || fail "the tray has no backup item"
wait_for 90 "the backup to end" bash -c "grep -qE 'backup (written to|failed)' '$data/updater.log' 2>/dev/null"
log_has "backup written to" || fail "the backup failed: $(grep 'backup failed' "$data/updater.log")"
err_has "test answer to the chooser \"Back Up Practice Data — Choose a Folder\": $backups" ||
  fail "the backup did not ask for a folder"
archives=("$backups"/*.tar.gz)
[ ${#archives[@]} -eq 1 ] && [ -f "${archives[0]}" ] || fail "expected one archive in the chosen folder: $(ls -A "$backups")"
archive=${archives[0]}
case "$(basename "$archive")" in *Riverside*Counselling*) ;; *) fail "the archive's name does not name the practice: $archive" ;; esac
[ "$(stat -c %a "$archive")" = 600 ] || fail "the archive is readable by others: $(stat -c %a "$archive")"
find "$backups" -mindepth 1 ! -name '*.tar.gz' | grep . && fail "the backup left other files in the chosen folder"
members=$(tar -tzf "$archive") || fail "tar cannot read the archive"
grep -qx 'practice.db' <<<"$members" || fail "the archive lacks practice.db: $members"
grep -q '^venv/' <<<"$members" && fail "the archive holds the Python environment"
work_left && fail "the backup left work in the data folder: $(ls -A "$data/snapshots" | tr '\n' ' ')"
find "$data/snapshots" -maxdepth 1 -name '*for-backup*' | grep -q . && fail "the backup left its copy in the data folder"
wait_serving 60 "the server to serve again after the backup" serves "Ada Before"
[ "$(server_pids)" != "$server_before" ] || fail "the server was not stopped for the copy"
ok "the backup wrote $(basename "$archive") (0600) into the chosen folder; the server serves again"
shot 01-after-backup

# --- 3. the data changes after the backup ---------------------------------------------
sql "INSERT INTO clients (full_name) VALUES ('Bea After')"
echo "Dear Ada, changed after the backup." >"$data/letters/2026/ada.txt"
echo "new after the backup" >"$data/letters/new.txt"
sed -i 's/Riverside Counselling/Riverside Therapy/' "$data/config.yaml"
at_change=$(tree_of "$data")
wait_serving 30 "the clients page to list Bea" serves "Bea After"
ok "the practice data changed after the backup (a client, a letter, a new file, the practice name)"

# --- 4. restore the backup while the application runs ---------------------------------
echo "$archive" >"$answer"
tray_click "Restore from backup…" || fail "the tray has no restore item"
wait_for 90 "the restore to end" bash -c "grep -qE 'restored the backup|restore (failed|refused)' '$data/updater.log' 2>/dev/null"
log_has "restored the backup" || fail "the restore failed: $(grep -E 'restore (failed|refused)' "$data/updater.log")"
err_has "test answer to the chooser \"Restore Practice Data — Choose a Backup\": $archive" ||
  fail "the restore did not ask for the backup"
# shellcheck disable=SC1111 # the question quotes the name with typographic quotes
err_has "test answer to the question \"Restore the backup of “Riverside Counselling”" ||
  fail "the restore did not ask first, naming the practice of the backup: $(grep 'test answer to the question' "$tmp/app$run.err")"
wait_serving 60 "the server to serve the restored data" serves_not "Bea After"
serves "Ada Before" || fail "the restored client list lacks Ada"
[ "$(tree_of "$data")" = "$at_backup" ] || {
  diff <(echo "$at_backup") <(tree_of "$data") || true
  fail "the practice data is not as it was at the backup"
}
ok "the restore asked first, and the practice data and the dashboard are as at the backup"
set_aside=$(find "$data/snapshots" -mindepth 1 -maxdepth 1 -type d -name "*-set-aside-$version" | head -1)
[ -n "$set_aside" ] || fail "no set-aside snapshot: $(ls -A "$data/snapshots" | tr '\n' ' ')"
[ "$(tree_of "$set_aside")" = "$at_change" ] || {
  diff <(echo "$at_change") <(tree_of "$set_aside") || true
  fail "the set-aside snapshot is not the data the restore replaced"
}
[ -x "$data/venv/bin/python" ] || fail "the restore took the Python environment away"
work_left && fail "the restore left work in the data folder: $(ls -A "$data/snapshots" | tr '\n' ' ')"
ok "the replaced data is kept whole in $(basename "$set_aside"); the environment stayed"
shot 02-after-restore
quit_app

echo "PASS: backup and restore"
