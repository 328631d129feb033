#!/bin/bash
# Dashboard windows as a browser tab, with the real binary under Xvfb: after
# setup, Ctrl+plus zooms the page (window.innerWidth shrinks) and the level
# is saved; Ctrl+F shows the find bar, which counts the matches, and Escape
# closes it; Ctrl+P opens the print dialog; Alt+Left and Alt+Right walk back
# and forward between routes reached by clicking links; after a restart the
# page is still zoomed, its history holds only the restored page (the view
# warmed up for it left nothing for Back), and Ctrl+0 brings it back to its
# own size. In the find field the editing keys act on the field, not the
# page: Ctrl+A selects the field's text and never the whole page, typing
# replaces it, Ctrl+X and Ctrl+V cut and paste it.
#
# Pages through WebKitGTK's remote inspector, keys and clicks with xdotool,
# the find bar through the accessibility tree (AT-SPI, read by
# atspi_controls.py with /usr/bin/python3). Screenshots go to
# /tmp/merivane-shots/browsing.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start browsing 1600x1000x24

# The accessibility bridge is on for this test: the find bar is read from
# the accessibility tree.
launch_env=(-u NO_AT_BRIDGE MERIVANE_BENCH_MARK=1)

setup_visible() { [ -n "$(xdotool search --onlyvisible --name '^Merivane — (Setup|Access Code|Claude Code)$' 2>/dev/null)" ]; }
# keys KEY...: sent to the dashboard window, as a person types them.
keys() {
  local win
  win=$(dashboard_window)
  [ -n "$win" ] || fail "no dashboard window to type into"
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  sleep 0.2
  xdotool key --clearmodifiers "$@"
}
inner_width() { page_eval "$1" 'window.innerWidth' 2>/dev/null; }
narrower_than() { local w; w=$(inner_width "$1"); [ -n "$w" ] && [ "$w" -lt "$2" ]; }
width_is() { [ "$(inner_width "$1")" = "$2" ]; }
saved_zoom() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("zoom", 1))' "$data/last_route"; }
zoom_saved_as() { [ "$(saved_zoom 2>/dev/null)" = "$1" ]; }
find_bar() { /usr/bin/python3 "$src/tests/e2e/atspi_controls.py" find-bar merivane 2>/dev/null; }
find_bar_is() { [ "$(find_bar)" = "$1" ]; }
find_bar_shown() { find_bar | grep -qF '"entry": true'; }
# What the page has selected, as JSON text.
page_selection() { page_eval "$workshop" 'window.getSelection().toString()' 2>/dev/null; }
print_dialog() { xdotool search --onlyvisible --name '^Print$' 2>/dev/null | sed -n 1p; }
print_dialog_shown() { [ -n "$(print_dialog)" ]; }
print_dialog_gone() { [ -z "$(print_dialog)" ]; }
# click_link URL SELECTOR: a real click on an element of the dashboard page at
# URL, zoomed or not: the page's coordinates are CSS pixels, which the zoom
# scales on screen (own_width: the page's width at its own size).
click_link() {
  local url=$1 selector=$2 x y X Y WIDTH HEIGHT SCREEN window
  window=$(dashboard_window)
  eval "$(xdotool getwindowgeometry --shell "$window")"
  read -r x y < <(page_eval "$url" "(function () {
    var r = document.querySelector('$selector').getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2, window.innerWidth, window.innerHeight].join(' '); })()" |
    python3 -c 'import json,sys
x, y, w, h = map(float, json.load(sys.stdin).split())
scale = float(sys.argv[2]) / w
print(round(x * scale), round(int(sys.argv[1]) - (h - y) * scale))' "$HEIGHT" "$own_width")
  xdotool mousemove --sync $((X + x)) $((Y + y)) click 1
}
only_page_is() { [ "$(page_urls | grep '^http://127.0.0.1:9222' | tr '\n' ' ')" = "$1 " ]; }

port_open && fail "port 9222 is already in use; this test needs it"

# --- first launch: setup, then the dashboard on /workshop ----------------------
launch
wait_for 30 "the setup page" has_page merivane-app://app/index.html
wait_for 180 "the practice form" screen_shown config-screen
save_practice_form
wait_for 15 "the no-key screen" screen_shown nokey-screen
page_eval merivane-app://app/index.html "document.getElementById('open-btn').click(); true" >/dev/null
workshop=http://127.0.0.1:9222/workshop
wait_for 90 "the dashboard on /workshop" has_page "$workshop"
wait_for 30 "the dashboard page to finish loading" page_loaded "$workshop"
wait_for 15 "the dashboard window" test -n "$(dashboard_window)"
shot 01-dashboard

# --- zoom: Ctrl+plus shrinks the page's width in CSS pixels --------------------
own_width=$(inner_width "$workshop")
[ -n "$own_width" ] && [ "$own_width" -gt 0 ] || fail "no window.innerWidth: $own_width"
keys ctrl+plus
wait_for 10 "the page to zoom in" narrower_than "$workshop" "$own_width"
zoomed_width=$(inner_width "$workshop")
wait_for 5 "the zoom to be saved" zoom_saved_as 1.1
shot 02-zoomed

# --- find in page: Ctrl+F, the count, Escape ------------------------------------
find_bar_is '{"entry": false, "text": "", "count": ""}' || fail "the find bar shows before Ctrl+F: $(find_bar)"
keys ctrl+f
wait_for 10 "the find bar in the accessibility tree" find_bar_shown
word=workshop
expected=$(page_eval "$workshop" "(document.body.innerText.toLowerCase().match(/$word/g) || []).length")
[ "$expected" -gt 1 ] || fail "the page has too few of '$word' to count: $expected"
xdotool type --delay 60 "$word"
wait_for 10 "the find bar to count $expected matches" find_bar_is "{\"entry\": true, \"text\": \"$word\", \"count\": \"$expected matches\"}"
shot 03-find-bar

# The editing keys in the find field, as a person types them.
# The page holds at most the match the search selected ("Workshop", quoted).
selection_within() { local s; s=$(page_selection); [ "${#s}" -le $(($1 + 2)) ]; }
xdotool key --clearmodifiers ctrl+a
sleep 0.5
selection_within ${#word} || fail "Ctrl+A in the find field selected the page: $(page_selection | cut -c1-80)"
other=clients
other_count=$(page_eval "$workshop" "(document.body.innerText.toLowerCase().match(/$other/g) || []).length")
[ "$other_count" -ge 1 ] || fail "the page has no '$other' to find"
[ "$other_count" = 1 ] && other_matches="1 match" || other_matches="$other_count matches"
xdotool type --delay 60 "$other"
wait_for 10 "typing after Ctrl+A to replace the search ($(find_bar))" \
  find_bar_is "{\"entry\": true, \"text\": \"$other\", \"count\": \"$other_matches\"}"
xdotool key --clearmodifiers ctrl+a ctrl+x
wait_for 10 "Ctrl+X to cut the field's text ($(find_bar))" bash -c "/usr/bin/python3 '$src/tests/e2e/atspi_controls.py' find-bar merivane | grep -qF '\"text\": \"\"'"
xdotool key --clearmodifiers ctrl+v
wait_for 10 "Ctrl+V to paste it back ($(find_bar))" \
  find_bar_is "{\"entry\": true, \"text\": \"$other\", \"count\": \"$other_matches\"}"
selection_within ${#other} || fail "the page's selection grew past the match: $(page_selection | cut -c1-80)"
ok "in the find field Ctrl+A, typing, Ctrl+X and Ctrl+V act on the field; the page is never all selected"
shot 03b-find-bar-edited
xdotool key Escape
wait_for 10 "Escape to close the find bar" find_bar_is '{"entry": false, "text": "", "count": ""}'

# --- print: Ctrl+P opens the print dialog, Escape closes it --------------------
keys ctrl+p
wait_for 15 "the print dialog" print_dialog_shown
shot 04-print-dialog
xdotool windowfocus --sync "$(print_dialog)" 2>/dev/null || true
xdotool key Escape
wait_for 10 "the print dialog to close" print_dialog_gone
has_page "$workshop" || fail "the page went away with the print dialog"

# --- history: two routes reached by clicking links, then Alt+Left / Alt+Right ----
click_link "$workshop" 'a[href="/clients"]:not([target])'
wait_for 15 "the clients page" only_page_is http://127.0.0.1:9222/clients
click_link http://127.0.0.1:9222/clients 'a[href="/help"]:not([target])'
wait_for 15 "the help page" only_page_is http://127.0.0.1:9222/help
keys alt+Left
wait_for 15 "Alt+Left back to the clients page" only_page_is http://127.0.0.1:9222/clients
keys alt+Left
wait_for 15 "Alt+Left back to the workshop" only_page_is "$workshop"
keys alt+Right
wait_for 15 "Alt+Right forward to the clients page" only_page_is http://127.0.0.1:9222/clients
shot 05-history
# The zoom holds across the tab's pages.
[ "$(inner_width http://127.0.0.1:9222/clients)" = "$zoomed_width" ] || fail "the clients page is not zoomed"

quit_app
zoom_saved_as 1.1 || fail "quitting lost the zoom: $(cat "$data/last_route")"

# --- the next launch: still zoomed; Ctrl+0 gives the page its own size -----------
launch
clients=http://127.0.0.1:9222/clients
wait_for 60 "the restored tab" has_page "$clients"
wait_for 30 "the restored page to finish loading" page_loaded "$clients"
wait_for 10 "the restored page to be zoomed" width_is "$clients" "$zoomed_width"
# The restored tab came up in the view warmed up for it: its history holds
# the restored page alone, so Back has nowhere to go.
[ "$(page_eval "$clients" 'history.length')" = 1 ] ||
  fail "the restored tab's history holds more than its page: $(page_eval "$clients" 'history.length')"
keys ctrl+0
wait_for 10 "Ctrl+0 to give the page its own width" width_is "$clients" "$own_width"
wait_for 5 "the zoom to be saved as none" zoom_saved_as 1
shot 06-actual-size

quit_app
echo "PASS: zoom kept across a restart and reset, find bar with its count, print dialog, back and forward"
