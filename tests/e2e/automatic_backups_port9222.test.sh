#!/bin/bash
# Automatic encrypted backups, with the real binary under Xvfb on a completed
# installation of the sample back end in a temporary home:
#  - "Back up automatically" switched on in the Preferences page shows the
#    recovery key once (AGE-SECRET-KEY-1…, in #recovery-key); the folder
#    comes from the folder chooser; "I have saved it" starts the first backup;
#  - one .age file appears in the chosen folder (0600, named for the
#    practice) while the server keeps its process and answers throughout;
#  - `age -d -i` with that key and `zstd -dc | tar -x` give the practice's
#    database with its rows, and preferences.json holds no secret.
#  - on a new computer (an empty data folder), the first launch's "Restore
#    a practice from a backup…" on the setup page, with the file from the
#    chooser and the key pasted, opens the dashboard with the same clients,
#    without the practice form.
# The chooser is answered by the test builds' answer hook
# (MERIVANE_TEST_CHOOSE_PATH_FROM, util/fault.h); the tray is clicked over
# D-Bus as a panel would; the page is driven through WebKitGTK's inspector.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start automatic_backups 1600x1000x24
clients=http://127.0.0.1:9222/clients
prefs=merivane-app://app/preferences.html
answer="$tmp/chooser-answer"
backups="$HOME/USB stick/Backups"
launch_env=(MERIVANE_TEST_CHOOSE_PATH_FROM="$answer")

sql() { python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute(sys.argv[2]); c.commit()' "$data/practice.db" "$1"; }
prefs_eval() { page_eval "$prefs" "$1"; }
page_text_has() { prefs_eval "$1" 2>/dev/null | grep -qF "$2"; }
backups_shown() { [ "$(prefs_eval "!document.getElementById('backups-section').hidden" 2>/dev/null)" = true ]; }
key_shown() { page_text_has "document.getElementById('recovery-key').textContent" AGE-SECRET-KEY-1; }
folder_shown() { page_text_has "document.getElementById('backup-folder').textContent" 'USB stick/Backups'; }
status_shown() { page_text_has "document.getElementById('backup-status').textContent" 'Last backup: today at'; }
is_setup_true() { [ "$(setup_eval "$1" 2>/dev/null)" = true ]; }
served_clients() {
  page_eval "$clients" "location.reload()" >/dev/null 2>&1 || true
  sleep 1.5
  page_eval "$clients" "document.readyState === 'complete' ? document.body.innerText : 'loading'" 2>/dev/null | tee "$tmp/served.txt"
}
serves() { served_clients | grep -qF "$1"; }
wait_serving() {
  local limit=$1 what=$2
  shift 2
  wait_for "$limit" "$what (the page got: $(head -c 200 "$tmp/served.txt" 2>/dev/null))" "$@"
}
answers() { curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://127.0.0.1:9222/ | grep -q '^[234]'; }

port_open && fail "port 9222 is already in use; this test needs it"

"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$src/sample-backend" "$data"
echo '{"focused":0,"routes":["/clients"]}' >"$data/last_route"
sed -i 's/^  business_name: ""/  business_name: "Riverside Counselling"/' "$data/config.yaml"
sql "INSERT INTO clients (full_name) VALUES ('Ada Backed-Up')"
mkdir -p "$backups"

launch
wait_for 60 "the clients tab" has_page "$clients"
wait_for 60 "the server to answer" answers
server=$(server_pids)
[ -n "$server" ] || fail "no server process"

# --- Preferences: switch on, the key shown once, the folder chosen -------------------
tray_click "Preferences…" || fail "the tray has no Preferences item"
wait_for 30 "the Preferences page" has_page "$prefs"
wait_for 30 "the Preferences page to load" page_loaded "$prefs"
wait_for 30 "the Backups section" backups_shown
prefs_eval "document.getElementById('back-up-automatically').click(); true" >/dev/null
wait_for 30 "the recovery key" key_shown
key=$(prefs_eval "document.getElementById('recovery-key').textContent" | python3 -c 'import json,sys; print(json.load(sys.stdin))')
case "$key" in AGE-SECRET-KEY-1*) ;; *) fail "the page shows no recovery key: $key" ;; esac
printf '%s\n' "$key" >"$tmp/key.txt"
ok "switching on showed the recovery key once, in #recovery-key"

echo "$backups" >"$answer"
prefs_eval "document.getElementById('choose-backup-folder').click(); true" >/dev/null
wait_for 30 "the chosen folder on the page" folder_shown
[ -z "$(ls -A "$backups")" ] || fail "a backup was made before the key was saved: $(ls -A "$backups")"
prefs_eval "document.getElementById('recovery-key-saved').click(); true" >/dev/null

# --- the backup, while the server keeps serving ------------------------------------------
end=$((SECONDS + 120))
until ls "$backups"/*.age >/dev/null 2>&1; do
  [ $SECONDS -lt $end ] || fail "no backup in the chosen folder after 120 s: $(ls -A "$backups") $(tail -5 "$data/updater.log" 2>/dev/null)"
  answers || fail "the server stopped answering during the backup"
  sleep 0.3
done
files=("$backups"/*.age)
[ ${#files[@]} -eq 1 ] || fail "expected one backup: $(ls -A "$backups")"
backup=${files[0]}
case "$(basename "$backup")" in "Merivane backup Riverside Counselling "*.age) ;; *) fail "the backup's name: $backup" ;; esac
[ "$(stat -c %a "$backup")" = 600 ] || fail "the backup is readable by others: $(stat -c %a "$backup")"
[ "$(server_pids)" = "$server" ] || fail "the server was restarted for the backup: $server -> $(server_pids)"
answers || fail "the server does not answer after the backup"
grep -q 'AGE-SECRET' "$data/preferences.json" && fail "preferences.json holds the recovery key"
grep -q '"recipient": "age1' "$data/preferences.json" || fail "preferences.json has no recipient"
wait_for 30 "the status line" status_shown
ok "$(basename "$backup") (0600) in the chosen folder; the server kept its process and answered throughout"
shot 01-after-backup

# --- opened with the standard tools alone ---------------------------------------------------
mkdir -p "$tmp/opened"
age -d -i "$tmp/key.txt" "$backup" | zstd -dc | tar -x -C "$tmp/opened" || fail "age | zstd | tar could not open the backup"
rows=$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM clients WHERE full_name = ?", ("Ada Backed-Up",)).fetchone()[0])' "$tmp/opened/practice.db")
[ "$rows" = 1 ] || fail "the backed-up database lacks the client: $rows"
[ -e "$tmp/opened/venv" ] && fail "the backup holds the Python environment"
ok "age -d -i with the key and zstd -dc | tar -x give the practice database with its rows"

quit_app

# --- a new computer: the first launch restores the practice from the backup -------------
mv "$data" "$tmp/old computer's data"
mkdir -p "$data"
echo "$backup" >"$answer"
launch
wait_for 30 "the setup page" has_page "$setup_page"
wait_for 120 "the practice form" screens_are config-screen
wait_for 10 "the form to fade in" screen_shown config-screen
setup_eval "document.getElementById('restore-practice-btn').click(); true" >/dev/null
wait_for 30 "the recovery key field" is_setup_true "!document.getElementById('restore-key-field').hidden"
setup_eval "(function () { var f = document.getElementById('restore-recovery-key'); f.value = $(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$key"); f.dispatchEvent(new Event('input', { bubbles: true })); document.getElementById('restore-practice-go').click(); return true; })()" >/dev/null
wait_for 120 "the dashboard after the restore" has_page "$clients"
wait_for 15 "setup_complete" test -f "$data/setup_complete"
wait_serving 60 "the restored clients" serves "Ada Backed-Up"
[ -d "$data/venv" ] || fail "the first run's environment is gone"
grep -q 'Riverside Counselling' "$data/config.yaml" || fail "the practice's config.yaml was not restored"
ok "a fresh home's first launch restored the backup from the setup page and opened the dashboard with the same clients"
shot 02-after-first-launch-restore
quit_app

echo "PASS: automatic backups"
