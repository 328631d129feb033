#!/bin/bash
# The real binary under Xvfb on a session bus where no tray host runs (no
# owner of org.kde.StatusNotifierWatcher), as on stock GNOME. Everything the
# tray offers is reached from the menu bars, read and used through the
# accessibility tree (AT-SPI) as a screen reader would:
#  - first launch: the setup window's menu bar has the tray's actions and
#    Quit with Ctrl+Q; "Show diagnostic logs…" hands the log to the desktop's
#    viewer; closing the setup window, the only one, ends the application;
#  - a normal start: the dashboard window's menu bar has them too; Quit
#    through AT-SPI ends the application and its server;
#  - closing the last dashboard window ends the application and its server,
#    and its route is kept for the next start.
set -uo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# pyatspi is in the system's Python, not in whatever python3 comes first on PATH.
atspi_python=/usr/bin/python3
"$atspi_python" -c 'import pyatspi' 2>/dev/null || { echo "missing pyatspi (python3-pyatspi)"; exit 1; }

# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start menus_without_tray 1600x1000x24
# shellcheck source=checks.sh
. "$src/tests/e2e/checks.sh"
# The accessibility bus this time: the kit keeps it off for the other runs.
unset NO_AT_BRIDGE
finished=0

cleanup() {
  [ "$finished" = 1 ] && [ "$failures" -eq 0 ] || show_paths
  end_app
}
trap cleanup EXIT

# Without the inspector: the menus are read from the accessibility tree.
# A terminal stand-in on the PATH: a viewer that runs in a terminal would
# start, and be seen to.
mkdir -p "$tmp/bin"
printf '#!/bin/sh\n[ "$1" = -e ] && shift\nexec "$@"\n' >"$tmp/bin/x-terminal-emulator"
cp "$tmp/bin/x-terminal-emulator" "$tmp/bin/xterm"
chmod +x "$tmp/bin/x-terminal-emulator" "$tmp/bin/xterm"
launch() {
  run=$((run + 1))
  PATH="$tmp/bin:$PATH" "$bin" "$@" >"$tmp/app$run.out" 2>"$tmp/app$run.err" &
  app_pid=$!
}
tree() { "$atspi_python" "$src/tests/e2e/menu_tree.py" "$app_pid" "$@"; }
# The menu paths of every window, saved for the report.
menu_paths() { tree paths >"$tmp/paths$run.txt" 2>"$tmp/tree.err"; }
has_path() { grep -qxF "$1" "$tmp/paths$run.txt"; }
window_has_menu() { menu_paths && grep -q "^$1 / menu bar / Merivane / " "$tmp/paths$run.txt"; }
# On the way out, what the tree held last, for whoever reads the failure.
show_paths() { echo "--- menu paths seen (run $run)"; cat "$tmp/paths$run.txt" 2>/dev/null; cat "$tmp/tree.err" 2>/dev/null; }
ended() { ! kill -0 "$app_pid" 2>/dev/null; }
wait_end() {  # wait_end DESCRIPTION: the application ends, its port closes
  wait_for 20 "$1" ended
  wait "$app_pid" || true
  app_pid=""
  wait_for 10 "port 9222 to close" port_closed
  [ -z "$(server_pids)" ] || fail "the dashboard server outlived the application"
}
x_window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | sed -n 1p; }

port_open && fail "port 9222 is already in use; this test needs it"
# The accessibility bus and its registry, up before the application asks for
# them, as in a desktop session.
"$atspi_python" -c 'import pyatspi; pyatspi.Registry.getDesktop(0).childCount' || fail "no accessibility bus"
tray_host=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher)
[ "$tray_host" = "(false,)" ] || fail "a tray host runs on this session bus"

expect_product_menu() {  # expect_product_menu WINDOW: the tray's actions and Quit
  local w=$1 item
  for item in "Add access token…" "Set up Claude Code (optional)…" "Show diagnostic logs…"; do
    has_path "$w / menu bar / Merivane / $item"; check $? "“$w” has Merivane / $item"
  done
  has_path "$w / menu bar / Merivane / Quit [<Primary>q]"; check $? "“$w” has Merivane / Quit with Ctrl+Q"
}

# --- 1. first launch: the setup window ---------------------------------------------------
record_opens text/plain text/x-log
mkdir -p "$data"
echo "2024-01-01T00:00:00Z  an earlier line" >"$data/updater.log"
launch
wait_for 60 "the setup window's menu in the accessibility tree" window_has_menu "Merivane — Setup"
expect_product_menu "Merivane — Setup"
has_path "Merivane — Setup / menu bar / Edit / Paste [<Primary>v]"; check $? "the setup window has the Edit menu"
! grep -q "^Merivane — Setup / menu bar / File" "$tmp/paths$run.txt"; check $? "the setup window has no dashboard menus"
grep -q "the desktop shows no tray icons" "$tmp/app$run.err"; check $? "the application saw that no tray host runs"

tree activate "Merivane — Setup" Merivane "Show diagnostic logs…"
wait_for 15 "the log handed to the desktop's viewer" grep -q "updater.log" "$tmp/opened.txt"
check 0 "Show diagnostic logs… through AT-SPI opens the log with the desktop's viewer"
shot 01-setup-window

# A desktop whose only viewer for logs runs in a terminal, and no file
# manager: Merivane's own window shows the logs instead of nothing.
cat >"$XDG_DATA_HOME/applications/terminal-viewer.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Terminal Viewer
Exec=$tmp/record-open %f
Terminal=true
MimeType=text/plain;text/x-log;
EOF
printf '[Default Applications]\ntext/plain=terminal-viewer.desktop\ntext/x-log=terminal-viewer.desktop\n' |
  tee "$XDG_DATA_HOME/applications/mimeapps.list" >"$XDG_CONFIG_HOME/mimeapps.list"
: >"$tmp/opened.txt"
sleep 1  # the desktop's list of applications is read again once it changed
tree activate "Merivane — Setup" Merivane "Show diagnostic logs…"
log_window_shown() { [ -n "$(x_window '^Diagnostic Logs — Merivane$')" ]; }
wait_for 15 "Merivane's own window with the logs" log_window_shown
[ ! -s "$tmp/opened.txt" ]; check $? "the viewer that needs a terminal is not started"
check 0 "without a viewer or a file manager, Show diagnostic logs… shows the logs in a window of Merivane's own"
shot 01b-log-window

setup_x=$(x_window '^Merivane — Setup$')
[ -n "$setup_x" ] || fail "no setup window on screen"
"$atspi_python" "$src/tests/e2e/menu_tree.py" - close "$setup_x"
wait_end "the application to end when its only window closed"
check 0 "closing the setup window, the only one, ends the application"

# --- 2. a normal start: the dashboard window, Quit through AT-SPI ---------------------------------
"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$src/sample-backend" "$data"
echo '{"focused":0,"routes":["/clients"]}' >"$data/last_route"
launch
wait_for 60 "the dashboard's menu in the accessibility tree" window_has_menu "Clients — Merivane"
wait_for 60 "the server" port_open
expect_product_menu "Clients — Merivane"
has_path "Clients — Merivane / menu bar / File / New Window [<Primary>n]"; check $? "the dashboard window has its File menu"
w="Clients — Merivane"
has_path "$w / menu bar / File / Close Tab [<Primary>w]"; check $? "File / Close Tab with Ctrl+W"
has_path "$w / menu bar / File / Close Window [<Primary><Shift>w]"; check $? "File / Close Window with Ctrl+Shift+W"
has_path "$w / menu bar / Window / Minimize"; check $? "Window / Minimize, without the Mac's Ctrl+M"
has_path "$w / menu bar / Window / Maximize"; check $? "Window / Maximize"
! grep -q "/ Window / Zoom" "$tmp/paths$run.txt"; check $? "no Zoom in the Window menu"
# Every menu and every item that can be chosen has an access key, none
# twice in one menu.
tree access_keys >"$tmp/keys.txt"
! grep -q '<>$' "$tmp/keys.txt"; check $? "every menu and item has an access key: $(grep '<>$' "$tmp/keys.txt" | head -3)"
grep -q "^$w / File <" "$tmp/keys.txt" && ! grep -q "^$w / File <>" "$tmp/keys.txt"; check $? "File has an access key"
repeated=$(sed -E 's#^(.*) / [^/]* <(.*)>$#\1 \2#' "$tmp/keys.txt" | tr 'A-Z' 'a-z' | sort | uniq -d)
[ -z "$repeated" ]; check $? "no access key twice in one menu: $repeated"
shot 02-dashboard
tree activate "Clients — Merivane" Merivane Quit
wait_end "the application to end after Quit"
check 0 "Quit through AT-SPI ends the application and its server"

# --- 3. closing the last dashboard window ----------------------------------------------------
launch
wait_for 60 "the dashboard window" bash -c "xdotool search --onlyvisible --name '(^| — )Merivane\$' >/dev/null 2>&1"
wait_for 60 "the server" port_open
sleep 1
"$atspi_python" "$src/tests/e2e/menu_tree.py" - close "$(x_window '(^| — )Merivane$')"
wait_end "the application to end when its last window closed"
check 0 "closing the last dashboard window ends the application and its server"
grep -q '"/clients"' "$data/last_route"; check $? "the closed window's route is kept for the next start"
# GTK 3's accessibility layer itself complains when a window closes while an
# assistive technology is connected (its toplevel object is not a widget's);
# everything else counts.
for f in "$tmp"/app*.err; do
  grep -v -E "gdk_window_get_window_type: assertion|from 'GtkToplevelAccessible' to 'GtkAccessible'|gtk_accessible_get_widget: assertion" "$f" >"$f.own"
done
check_no_toolkit_warnings "$tmp"/app*.err.own

finished=1
echo "--- menu paths seen"
cat "$tmp"/paths*.txt | sort -u
verdict
