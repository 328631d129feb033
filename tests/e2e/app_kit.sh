# Shared by the end-to-end scripts that run the real binary: sourced, not run,
# once $bin (the binary) and $src (the source tree) are set.
#
#   app_kit_enter NAME SCREEN   once at the top: re-runs the script inside a
#                               temporary home, Xvfb (SCREEN such as
#                               1600x1000x24) and a session bus, and returns
#                               only inside it, with $tmp, $data and
#                               $inspector_port set.
#   app_kit_start NAME SCREEN   the same for a script that runs $bin with the
#                               uv stand-in beside it: checks both are built
#                               first, and inside sets up launch (below) and
#                               ends the application and its servers at exit
#                               (a script that starts more defines its own
#                               cleanup, calling end_app).

app_kit_enter() {
  local name=$1 screen=$2
  if [ -z "${APP_KIT_INNER:-}" ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    mkdir -p "$tmp/home" "$tmp/data" "$tmp/cache" "$tmp/config"
    mkdir -m 700 "$tmp/run"
    export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
    export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1 APP_KIT_INNER="$tmp"
    # A session bus keeps the tray indicator and the desktop services quiet.
    timeout 280 xvfb-run -a -s "-screen 0 $screen" dbus-run-session -- bash "$0"
    exit $?
  fi
  tmp="$APP_KIT_INNER"
  data="$XDG_DATA_HOME/care.merivane.app"
  shots="/tmp/merivane-shots/$name"
  mkdir -p "$shots"
  # Outside the range the system hands out for outgoing connections: a port
  # found free there can be taken by a connection before WebKit binds it.
  inspector_port=$(python3 -c '
import random, socket
for _ in range(500):
    port = random.randint(20000, 30000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
')
}

# needs_built [uv]: $bin is a built program (and, with "uv", the uv stand-in
# beside it).
needs_built() {
  [ -x "$bin" ] || { echo "missing $bin (build the merivane target)"; exit 1; }
  [ "${1:-}" != uv ] || [ -x "$(dirname "$bin")/uv" ] || { echo "missing the uv stand-in next to $bin"; exit 1; }
}

app_kit_start() {
  needs_built uv
  app_kit_enter "$@"
  app_pid=""
  run=0
  app="$bin"
  launch_env=()
  trap end_app EXIT
}

# launch [ARG...]: the next run ($run) of $app in the background as $app_pid,
# its pages open to the inspector, its output in $tmp/app$run.out and .err.
# launch_env holds what env adds to (NAME=VALUE) or takes from (-u NAME) the
# application's environment.
launch() {
  run=$((run + 1))
  env "${launch_env[@]}" WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector_port" \
    "$app" "$@" >"$tmp/app$run.out" 2>"$tmp/app$run.err" &
  app_pid=$!
}

# end_app: kills what a failed run may leave: the application and the
# dashboard servers of this installation.
end_app() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  for pid in $(server_pids); do kill -KILL "$pid" 2>/dev/null || true; done
}

ok() { echo "ok   $*"; }

# The visible dashboard window, by its title: the page's, then the product's.
dashboard_window() { xdotool search --onlyvisible --name '(^| — )Merivane$' 2>/dev/null | head -1; }
# The saved windows' routes and focus, as the file carries them (the sizes
# saved beside them are left out).
saved_routes() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(json.dumps({"focused": d["focused"], "routes": d["routes"]}, separators=(",", ":")))' "$data/last_route"; }

# shot NAME: a screenshot of the whole display into $shots.
shot() { import -window root "$shots/$1.png" 2>/dev/null; }

# fail TEXT: the verdict, a screenshot and the tail of each run's stderr
# ($tmp/app*.err).
fail() {
  echo "FAIL: $*"
  shot "failure" || true
  for f in "$tmp"/app*.err; do [ -f "$f" ] && { echo "--- $f"; grep -v '^dbus-daemon' "$f" | tail -40; }; done
  app_state
  exit 1
}

# app_state: what the running application and its children were doing: each
# process's state and kernel wait, and the threads' stacks when gdb is there.
app_state() {
  [ -n "${app_pid:-}" ] && kill -0 "$app_pid" 2>/dev/null || return 0
  echo "--- processes of the application"
  ps -o pid,stat,wchan:24,etime,args -p "$(echo "$app_pid" $(descendants "$app_pid") | tr ' ' ,)" 2>/dev/null | cut -c1-160
  if command -v gdb >/dev/null; then
    echo "--- threads of the application"
    timeout 60 gdb -p "$app_pid" -batch -nx -ex 'set pagination off' -ex 'thread apply all bt 25' 2>/dev/null |
      grep -E '^(Thread|#)' | cut -c1-200 | head -200
  fi
}

# The application's pages through WebKitGTK's remote inspector.
inspect() { node --experimental-websocket --no-warnings "$src/tests/e2e/dashboard_inspector.mjs" "$inspector_port" "$@"; }
# Pages the inspector lists, one address a line.
page_urls() { inspect list 2>/dev/null | python3 2>/dev/null -c 'import json,sys; [print(p["url"]) for p in json.load(sys.stdin)]'; }
has_page() { page_urls | grep -qxF "$1"; }
page_eval() { inspect eval "$1" "$2"; }
# page_loaded URL: the page at URL has finished loading. The log's "page load
# finished" line names only the window, and a window's stand-in page finishes
# before the page it waits for.
page_loaded() { [ "$(page_eval "$1" "document.readyState" 2>/dev/null)" = '"complete"' ]; }

# port_open: a server answers on the dashboard port: a request there gets a
# reply within a second. A connection alone says nothing: the application
# holds the port's socket while its server restarts, and the system takes
# connections into it with nobody serving.
port_open() {
  python3 -c '
import socket, sys
try:
    s = socket.create_connection(("127.0.0.1", 9222), 1)
    s.settimeout(1)
    s.sendall(b"HEAD / HTTP/1.0\r\nHost: 127.0.0.1:9222\r\n\r\n")
    sys.exit(0 if s.recv(1) else 1)
except OSError:
    sys.exit(1)'
}
port_closed() { ! port_open; }

# The dashboard servers of this temporary installation (found by the data
# directory in their environment, so other runs on the machine do not count).
server_pids() {
  local p
  for p in $(pgrep -f 'combined_dashboard[.]py' || true); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "TESSARY_DATA=$data" && echo "$p"
  done
  true
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds.
# descendants PID: every process below PID, children before theirs.
descendants() {
  local p
  for p in $(pgrep -P "$1" || true); do echo "$p"; descendants "$p"; done
}
# web_processes PID: the web processes among PID's descendants. With the
# sandbox each runs below bubblewrap, whose command line names it too, so
# the program that runs is what tells.
web_processes_of() {
  local p
  for p in $(descendants "$1"); do
    case "$(readlink "/proc/$p/exe" 2>/dev/null)" in *WebKitWebProcess*) echo "$p" ;; esac
  done
}

wait_for() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "timed out after ${limit}s waiting for $what"
    sleep 0.3
  done
}

# tray_click LABEL: activates a tray menu item over D-Bus, as a panel would.
tray_click() {
  local path=/org/ayatana/NotificationItem/care_merivane_app_main/Menu dest="" n layout id
  for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
               --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
    if gdbus introspect --session --dest "$n" --object-path "$path" 2>/dev/null | grep -q com.canonical.dbusmenu; then
      dest=$n
    fi
  done
  [ -n "$dest" ] || return 1
  layout=$(gdbus call --session --dest "$dest" --object-path "$path" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]')
  id=$(echo "$layout" | grep -o "([0-9]*, {'label': <'$1'>}" | grep -o "^([0-9]*" | tr -d '(')
  [ -n "$id" ] || return 1
  gdbus call --session --dest "$dest" --object-path "$path" --method com.canonical.dbusmenu.Event -- \
    "$id" clicked '<int32 0>' 0 >/dev/null
}

# click_element WINDOW URL SELECTOR: a real click on an element of the page at
# URL shown in the X window WINDOW (undecorated: there is no window manager).
click_element() {
  local window=$1 url=$2 selector=$3 x y X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$window")"
  read -r x y < <(page_eval "$url" "(function () {
    var r = document.querySelector('$selector').getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), window.innerHeight].join(' '); })()" |
    python3 -c 'import json,sys; x, y, h = map(int, json.load(sys.stdin).split()); print(x, y + int(sys.argv[1]) - h)' "$HEIGHT")
  xdotool mousemove --sync $((X + x)) $((Y + y)) click 1
}

# record_opens TYPE...: registers a recording handler as the desktop's default
# for these MIME types (x-scheme-handler/… for addresses); every address or
# file handed to it is appended to $tmp/opened.txt.
record_opens() {
  local apps="$XDG_DATA_HOME/applications" types="" defaults="[Default Applications]" t
  mkdir -p "$apps"
  cat >"$tmp/record-open" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >> "$tmp/opened.txt"
EOF
  chmod +x "$tmp/record-open"
  for t in "$@"; do
    types="$types$t;"
    defaults="$defaults
$t=recorder.desktop"
  done
  cat >"$apps/recorder.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Recorder
Exec=$tmp/record-open %u
MimeType=$types
NoDisplay=true
EOF
  echo "$defaults" >"$apps/mimeapps.list"
  echo "$defaults" >"$XDG_CONFIG_HOME/mimeapps.list"
}

# --- the setup page and the end of a run ------------------------------------------
setup_page=merivane-app://app/index.html
setup_eval() { page_eval "$setup_page" "$1"; }
# screens_are IDS: exactly these screens of the setup page are on show.
screens_are() {
  [ "$(setup_eval "['progress-screen','config-screen','nokey-screen','server-error-screen','apikey-screen','wizard'].filter(function (id) { return getComputedStyle(document.getElementById(id)).display !== 'none'; }).join(' ')" 2>/dev/null)" = "\"$1\"" ]
}
# screen_shown ID: the screen ID of the setup page is on show.
screen_shown() { [ "$(page_eval "$setup_page" "getComputedStyle(document.getElementById('$1')).display !== 'none' && document.getElementById('$1').classList.contains('visible')" 2>/dev/null)" = true ]; }
# save_practice_form: the setup page's practice form filled in as typing
# does (input and change events), then saved.
save_practice_form() {
  setup_eval "(function () {
  function put(id, text) { var el = document.getElementById(id); el.focus(); el.value = text;
    el.dispatchEvent(new Event('input', { bubbles: true })); el.dispatchEvent(new Event('change', { bubbles: true })); }
  put('name', 'Jane Smith'); put('business', 'Jane Smith Psychotherapy'); put('email', 'jane@example.com');
  document.getElementById('save-btn').click();
  return true; })()" >/dev/null || fail "could not fill the practice form"
}
# field_is ID VALUE: a field of the setup page holds VALUE.
field_is() { [ "$(setup_eval "document.getElementById('$1').value" 2>/dev/null)" = "\"$2\"" ]; }

# quit_app: SIGTERM to $app_pid, as the desktop sends at logout; the
# application must end within 20 s and its server's port close.
quit_app() {
  kill -TERM "$app_pid"
  local end=$((SECONDS + 20))
  while kill -0 "$app_pid" 2>/dev/null; do
    [ $SECONDS -lt $end ] || fail "the application did not end within 20 s of SIGTERM"
    sleep 0.2
  done
  wait "$app_pid" || true
  app_pid=""
  wait_for 10 "port 9222 to close" port_closed
}
