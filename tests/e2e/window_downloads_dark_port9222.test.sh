#!/bin/bash
# Dashboard windows as a good browser keeps them: the real binary under Xvfb
# on a completed installation of the sample back end, with a notification
# server and a settings portal standing in for the desktop's on the test bus.
#  - a link to a route that answers with "Content-Disposition: attachment"
#    saves the file into the Downloads folder the desktop's user directories
#    name (made when missing), announced by a notification that names it and
#    offers Open and Show in folder; Open hands the file to the desktop's
#    viewer; no partial file is left, and the window stays on its page and
#    its saved route; the saved file is the user's alone (0600); the same
#    download again gets a numbered name;
#  - a page's file field (<input type=file>) opens the toolkit's file chooser;
#  - a window resized to 1000×700 comes back at that size at the next launch;
#  - with the portal's color-scheme at 1 (prefer dark) the dashboard page
#    matches prefers-color-scheme: dark and is dark and the setup page is dark; a switch
#    to light at the portal reaches the running pages.
# Pages are driven through WebKitGTK's remote inspector, clicks with xdotool.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start window_downloads_dark 1600x1000x24
helpers=()
clients=http://127.0.0.1:9222/clients

cleanup() {
  end_app
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

launch_env=(MERIVANE_BENCH_MARK=1)

saved() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$data/last_route" "$1"; }
saved_is() { [ "$(saved "$1" 2>/dev/null)" = "$2" ]; }
eval_is() { [ "$(page_eval "$1" "$2" 2>/dev/null)" = "$3" ]; }
notified() { grep -qF "$1" "$tmp/notified.jsonl" 2>/dev/null; }

port_open && fail "port 9222 is already in use; this test needs it"

# --- the desktop: a Downloads folder of its own name, a viewer, the services -------
downloads="$HOME/Fetched"
echo 'XDG_DOWNLOAD_DIR="$HOME/Fetched"' >"$XDG_CONFIG_HOME/user-dirs.dirs"
record_opens application/pdf inode/directory
# The notification server chooses "Open" on every notification that offers it.
/usr/bin/python3 "$src/tests/e2e/notification_server.py" "$tmp/notified.jsonl" --choose open >"$tmp/notify.out" &
helpers+=($!)
mkfifo "$tmp/portal.in"
/usr/bin/python3 "$src/tests/e2e/settings_portal.py" 1 <"$tmp/portal.in" >"$tmp/portal.out" &
helpers+=($!)
exec 7>"$tmp/portal.in"
wait_for 10 "the notification server" grep -q ready "$tmp/notify.out"
wait_for 10 "the settings portal" grep -q ready "$tmp/portal.out"

"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$src/sample-backend" "$data"
echo '{"focused":0,"routes":["/clients"]}' >"$data/last_route"

# --- 1. a download ------------------------------------------------------------------
launch
wait_for 60 "the clients tab" has_page "$clients"
wait_for 30 "the clients page to finish loading" page_loaded "$clients"
[ -e "$downloads" ] && fail "the Downloads folder exists before any download"
page_eval "$clients" "document.getElementById('sample-invoice').scrollIntoView(); true" >/dev/null
click_element "$(dashboard_window)" "$clients" '#sample-invoice'
wait_for 30 "the invoice in Downloads" test -s "$downloads/invoice-sample.pdf"
head -c 8 "$downloads/invoice-sample.pdf" | grep -q '%PDF-1.4' || fail "the saved file is not the invoice"
wait_for 10 "the notification naming it" notified "invoice-sample.pdf was saved in your Fetched folder."
python3 - "$tmp/notified.jsonl" <<'EOF' || fail "the notification is not the download's: $(cat "$tmp/notified.jsonl")"
import json, sys
n = [json.loads(l) for l in open(sys.argv[1])][-1]
assert n["summary"] == "Download finished", n
assert n["actions"] == ["open", "Open", "show", "Show in folder"], n
EOF
ok "the download is saved in the Downloads folder and a notification names it, with Open and Show in folder"
[ "$(stat -c %a "$downloads/invoice-sample.pdf")" = 600 ] ||
  fail "the saved file is $(stat -c %a "$downloads/invoice-sample.pdf"), not private to the user"
ok "the saved file is readable by the user only"
wait_for 10 "Open to reach the desktop's viewer" grep -qF "invoice-sample.pdf" "$tmp/opened.txt"
ok "the notification's Open hands the file to the desktop's viewer"
ls -A "$downloads" | grep -q '\.part$' && fail "a partial file was left: $(ls -A "$downloads")"
eval_is "$clients" "location.pathname" '"/clients"' || fail "the window left its page"
eval_is "$clients" "document.getElementById('sample-invoice') !== null" true || fail "the page was replaced"
wait_for 10 "the saved route to stay /clients" saved_is 'd["routes"]' "['/clients']"
ok "the window stays on its page and its saved route"
shot 01-downloaded

page_eval "$clients" "document.getElementById('sample-invoice').scrollIntoView(); true" >/dev/null
click_element "$(dashboard_window)" "$clients" '#sample-invoice'
wait_for 30 "the second invoice" test -s "$downloads/invoice-sample (1).pdf"
cmp -s "$downloads/invoice-sample.pdf" "$downloads/invoice-sample (1).pdf" || fail "the two downloads differ"
wait_for 10 "the second notification" notified "invoice-sample (1).pdf was saved in your Fetched folder."
ok "the same download again gets a numbered name, and the first file stays"

# --- an upload: the page's file field opens the toolkit's file chooser ------------
page_eval "$clients" "document.body.insertAdjacentHTML('afterbegin', '<input type=file id=upload>'); true" >/dev/null
click_element "$(dashboard_window)" "$clients" '#upload'
# The chooser: a window of the application's on screen besides the
# dashboard's (the setup window stays hidden), and large enough to be a
# dialog rather than a tooltip or a menu.
chooser() {
  local w main WIDTH HEIGHT
  main=$(dashboard_window)
  for w in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
    [ "$w" = "$main" ] && continue
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" -ge 400 ] && [ "$HEIGHT" -ge 300 ]; then echo "$w"; xdotool getwindowname "$w" >"$tmp/chooser-name"; return; fi
  done
}
chooser_open() { [ -n "$(chooser)" ]; }
chooser_closed() { [ -z "$(chooser)" ]; }
wait_for 15 "the file chooser" chooser_open
shot 02-file-chooser
xdotool windowfocus --sync "$(chooser)" 2>/dev/null || true
xdotool key --clearmodifiers Escape
wait_for 10 "the file chooser to close" chooser_closed
ok "a file field opens the file chooser, and Escape closes it"

# --- 2. the window's size -----------------------------------------------------------
win=$(dashboard_window)
[ -n "$win" ] || fail "no dashboard window on screen"
xdotool windowsize --sync "$win" 1000 700
wait_for 10 "the size to be saved" saved_is '(d["windows"][0]["width"], d["windows"][0]["height"])' "(1000, 700)"
quit_app
saved_is '(d["routes"], d["windows"][0]["width"], d["windows"][0]["height"])' "(['/clients'], 1000, 700)" ||
  fail "quitting lost the size: $(cat "$data/last_route")"

launch
wait_for 60 "the clients tab again" has_page "$clients"
has_dashboard_window() { [ -n "$(dashboard_window)" ]; }
wait_for 15 "the dashboard window" has_dashboard_window
size_is() { eval "$(xdotool getwindowgeometry --shell "$(dashboard_window)")"; [ "${WIDTH}x${HEIGHT}" = "$1" ]; }
wait_for 10 "the window at 1000×700" size_is 1000x700
ok "a window resized to 1000×700 comes back at that size"
shot 03-size-restored

# --- 3. dark, as the portal says ----------------------------------------------------
prefers_dark='matchMedia("(prefers-color-scheme: dark)").matches'
wait_for 10 "the dashboard page to prefer dark" eval_is "$clients" "$prefers_dark" true
ok "with the portal's color-scheme at 1 the dashboard page matches prefers-color-scheme: dark"
# The page a practitioner sees all day goes dark with it.
wait_for 10 "the dashboard page to be dark" eval_is "$clients" "getComputedStyle(document.body).backgroundColor" '"rgb(31, 27, 22)"'
ok "the dashboard page is dark"
tray_click "Add access token…" || fail "the tray item is not there"
wait_for 15 "the setup page" has_page "$setup_page"
wait_for 10 "the setup page to be dark" eval_is "$setup_page" "getComputedStyle(document.body).backgroundColor" '"rgb(31, 27, 22)"'
ok "the setup page is dark"
shot 04-dark
echo 2 >&7
wait_for 10 "the dashboard page to follow the switch to light" eval_is "$clients" "$prefers_dark" false
wait_for 10 "the dashboard page to turn light" eval_is "$clients" "getComputedStyle(document.body).backgroundColor" '"rgb(247, 243, 236)"'
wait_for 10 "the setup page to turn light" eval_is "$setup_page" "getComputedStyle(document.body).backgroundColor" '"rgb(247, 243, 236)"'
ok "a switch at the portal reaches the running pages"
shot 05-light-again

quit_app
grep -h -E "CRITICAL|Gtk-WARNING|GLib-GObject-WARNING" "$tmp"/app*.err && fail "GTK or GLib warnings in the log"
echo "PASS: downloads, remembered size and dark mode"
