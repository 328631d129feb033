#!/bin/bash
# The real binary under Xvfb on a completed installation of the sample back
# end, with the lock set up through the Preferences page (a passphrase, the
# switch, "after" 1 minute):
#  - with no input for a minute the dashboard window shows the lock page, its
#    own page hidden (the page itself says so), the title "Merivane — Locked";
#  - a wrong passphrase is refused; the right one shows the same page again,
#    not reloaded (a value its script set before the lock is still there);
#  - ActiveChanged(true) from a stand-in org.gnome.ScreenSaver locks within
#    2 s, also while the print dialog is open, which the lock closes;
#  - Ctrl+Shift+L locks at once, and Ctrl+Q still quits while locked.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start lock_when_away 1600x1000x24
home=http://127.0.0.1:9222/
prefs=merivane-app://app/preferences.html
lock=merivane-app://app/lock.html#main
passphrase='quiet harbour 42'

saver_pid=""
cleanup() {
  [ -n "$saver_pid" ] && kill "$saver_pid" 2>/dev/null || true
  end_app
}
trap cleanup EXIT

# A dashboard window is titled for its page ("Home — Merivane").
window_titled() { [ -n "$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null)" ]; }
locked() { window_titled 'Merivane — Locked'; }
unlocked() { window_titled '.*Merivane' && ! locked; }
keys() {
  local win
  win=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | sed -n 1p)
  [ -n "$win" ] || fail "no window titled $1 to type into"
  shift
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  sleep 0.2
  xdotool key --clearmodifiers "$@"
}
visibility() { page_eval "$home" "document.visibilityState" 2>/dev/null; }
prefs_eval() { page_eval "$prefs" "$1"; }
note_is() { [ "$(prefs_eval "document.getElementById('lock-note').textContent" 2>/dev/null)" = "\"$1\"" ]; }
lock_page_ready() { page_loaded "$lock" && [ "$(page_eval "$lock" "document.querySelector('h1').textContent" 2>/dev/null)" = '"Merivane is locked"' ]; }
focused_in_lock() { page_eval "$lock" "(document.activeElement && document.activeElement.id) + ' ' + document.hasFocus()" 2>/dev/null; }
lock_message_is() { [ "$(page_eval "$lock" "document.getElementById('lock-message').textContent" 2>/dev/null)" = "\"$1\"" ]; }
try_passphrase() {
  page_eval "$lock" "(function () { var f = document.getElementById('passphrase'); f.value = '$1';
    document.getElementById('unlock-form').requestSubmit(); return true; })()" >/dev/null
}

port_open && fail "port 9222 is already in use; this test needs it"
"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$src/sample-backend" "$data"
echo '{"focused":0,"routes":["/"]}' >"$data/last_route"

launch
wait_for 60 "the dashboard" page_loaded "$home"
wait_for 10 "the dashboard window" window_titled '.*Merivane'

# --- the lock set up through Preferences ----------------------------------------
keys '.*Merivane' ctrl+comma
wait_for 20 "the Preferences page" page_loaded "$prefs"
lock_section_shown() { [ "$(prefs_eval "document.getElementById('lock-section').hidden" 2>/dev/null)" = false ]; }
wait_for 10 "the Lock section" lock_section_shown
prefs_eval "(function () {
  function put(id, text) { var el = document.getElementById(id); el.value = text; el.dispatchEvent(new Event('input', { bubbles: true })); }
  put('lock-passphrase', '$passphrase'); put('lock-repeat', '$passphrase');
  document.getElementById('lock-set-passphrase').click(); return true; })()" >/dev/null
wait_for 20 "the passphrase to be set" note_is 'The passphrase is set.'
prefs_eval "document.getElementById('lock-enabled').click(); true" >/dev/null
prefs_eval "(function () { var s = document.getElementById('lock-minutes'); s.value = '1';
  s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()" >/dev/null
choices() { python3 -c 'import json,sys; l=json.load(open(sys.argv[1])).get("lock",{}); print(l.get("enabled"), l.get("minutes"), l.get("passphrase_hash","")[:10])' "$data/preferences.json" 2>/dev/null; }
choices_are() { [ "$(choices)" = "$1" ]; }
wait_for 10 "the lock's choices on disk" choices_are 'True 1 $argon2id$'
grep -qF "$passphrase" "$data/preferences.json" "$data/updater.log" "$tmp"/app*.err "$tmp"/app*.out &&
  fail "the passphrase was written down"
ok "the passphrase is set and the lock switched on with \"after 1 minute\" in Preferences; only its hash is kept"
keys 'Merivane — Preferences' Escape
wait_for 10 "the Preferences window to close" bash -c "! xdotool search --onlyvisible --name '^Merivane — Preferences\$' >/dev/null 2>&1"

# --- a minute without input ------------------------------------------------------
page_eval "$home" "window.__beforeTheLock = 'still here'; true" >/dev/null
[ "$(visibility)" = '"visible"' ] || fail "the dashboard page is not visible before the lock: $(visibility)"
start=$SECONDS
wait_for 100 "the lock after a minute without input" locked
waited=$((SECONDS - start))
[ "$waited" -ge 55 ] || fail "locked after ${waited} s, before a minute without input"
wait_for 20 "the lock page" lock_page_ready
case "$(focused_in_lock)" in '"passphrase '*) ;; *) fail "the passphrase field does not have the focus: $(focused_in_lock)" ;; esac
[ "$(visibility)" = '"hidden"' ] || fail "the dashboard page is still visible behind the lock: $(visibility)"
window_titled '.*Merivane' && fail "a dashboard window still has its own title while locked"
ok "with no input for ${waited} s: the lock page, the dashboard page hidden, the title \"Merivane — Locked\""
shot 01-locked

try_passphrase 'quiet harbour 43'
wait_for 20 "the wrong passphrase to be refused" lock_message_is 'That passphrase is not right.'
locked || fail "a wrong passphrase unlocked"
ok "a wrong passphrase is refused"
try_passphrase "$passphrase"
wait_for 20 "the unlock" unlocked
visible_again() { [ "$(visibility)" = '"visible"' ]; }
wait_for 10 "the dashboard page visible again" visible_again
[ "$(page_eval "$home" "window.__beforeTheLock")" = '"still here"' ] || fail "the dashboard page was reloaded by the unlock"
page_urls | grep -q 'lock\.html' && fail "a lock page is left after the unlock: $(page_urls)"
ok "the right passphrase shows the same page, not reloaded"
shot 02-unlocked

# --- the screen saver, with the print dialog open --------------------------------
"$src/tests/e2e/screen_saver.py" >"$tmp/saver.out" 2>&1 &
saver_pid=$!
wait_for 10 "the stand-in screen saver" grep -q ready "$tmp/saver.out"
print_dialog_shown() { [ -n "$(xdotool search --onlyvisible --name '^Print$' 2>/dev/null)" ]; }
keys '.*Merivane' ctrl+p
wait_for 15 "the print dialog" print_dialog_shown
sent=$(date +%s%N)
kill -USR1 "$saver_pid"
wait_for 10 "the lock from the screen saver" locked
took=$(( ($(date +%s%N) - sent) / 1000000 ))
[ "$took" -le 2000 ] || fail "the screen saver's ActiveChanged(true) locked only after ${took} ms"
wait_for 10 "the print dialog to close" bash -c "! xdotool search --onlyvisible --name '^Print\$' >/dev/null 2>&1"
[ "$(visibility)" = '"hidden"' ] || fail "the dashboard page is visible behind the lock: $(visibility)"
ok "ActiveChanged(true) locks in ${took} ms, with the open print dialog closed"
shot 03-screen-saver
wait_for 20 "the lock page" lock_page_ready
try_passphrase "$passphrase"
wait_for 20 "the unlock" unlocked

# --- Ctrl+Shift+L locks at once; Quit stays while locked -------------------------
keys '.*Merivane' ctrl+shift+l
wait_for 5 "Ctrl+Shift+L to lock" locked
keys 'Merivane — Locked' ctrl+q
end=$((SECONDS + 20))
while kill -0 "$app_pid" 2>/dev/null; do
  [ $SECONDS -lt $end ] || fail "Ctrl+Q while locked did not end the application"
  sleep 0.2
done
wait "$app_pid" || true
app_pid=""
wait_for 10 "port 9222 to close" port_closed
ok "Ctrl+Shift+L locks at once, and Ctrl+Q quits while locked"
echo "PASS: Merivane locks when the person is away"
