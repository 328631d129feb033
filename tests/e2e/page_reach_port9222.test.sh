#!/bin/bash
# A dashboard page that runs a stranger's script (as a patient-entered field
# could smuggle in) cannot send the page's text anywhere: the real binary
# under Xvfb, on a completed installation of the sample back end, with a
# listener on another loopback port that records every connection.
#  - seven ways out started from the page (location, fetch, image, iframe,
#    form, beacon, meta refresh), and a web socket and window.open besides,
#    reach no listener; the page stays on the dashboard; the desktop's opener
#    is never asked;
#  - the page still reaches its own server;
#  - the web process runs in a mount namespace of its own (WebKit's sandbox),
#    unless the application said the system cannot give it one.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start page_reach 1600x1000x24
listener_pid=""
workshop=http://127.0.0.1:9222/workshop

cleanup() {
  end_app
  if [ -n "$listener_pid" ]; then kill "$listener_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

port_open && fail "port 9222 is already in use; this test needs it"

# --- the listener: every connection, and the first line sent on it ------------
heard="$tmp/heard.txt"
: >"$heard"
python3 - "$heard" <<'EOF' &
import socket, sys, threading
log = sys.argv[1]
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 8081))
srv.listen(16)
def serve(conn):
    conn.settimeout(2)
    try:
        first = conn.recv(4096).split(b"\r\n", 1)[0].decode("latin-1")
    except OSError:
        first = "(nothing sent)"
    with open(log, "a") as f:
        f.write(first + "\n")
    try:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nAccess-Control-Allow-Origin: *\r\n\r\nok")
    except OSError:
        pass
    conn.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
listener_pid=$!
wait_for 10 "the listener" python3 -c 'import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(("127.0.0.1", 8081)))'
sleep 0.3
: >"$heard"

# --- a completed installation, the opener recorded ---------------------------------
"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$src/sample-backend" "$data"
echo '{"focused":0,"routes":["/workshop"]}' >"$data/last_route"
record_opens x-scheme-handler/http x-scheme-handler/https x-scheme-handler/mailto

launch
wait_for 60 "the workshop page" has_page "$workshop"
page_complete() { [ "$(page_eval "$workshop" 'document.readyState' 2>/dev/null)" = '"complete"' ]; }
wait_for 15 "the workshop page to finish loading" page_complete
# The sample back end's pages carry a strict content security policy, which
# would stop most of these requests on its own; a dashboard document without
# one (its "not found" page) shows what the application itself stops.
page_eval "$workshop" "location = '/reach-probe', true" >/dev/null || fail "could not navigate within the dashboard"
workshop=http://127.0.0.1:9222/reach-probe
wait_for 15 "the dashboard's not-found page" has_page "$workshop"
wait_for 15 "the not-found page to finish loading" page_complete

own_server() { page_eval "$workshop" "(function () { var x = new XMLHttpRequest(); x.open('GET', '/workshop', false); x.send(); return x.status; })()" 2>&1 || true; }
before=$(own_server)
[ "$before" = 200 ] || fail "the dashboard page does not reach its own server: $before"
ok "the dashboard page reaches its own server"

# --- 1. the ways out, each started by the page's own script -----------------------------
out='http://127.0.0.1:8081'
page_eval "$workshop" "(function () {
  var text = encodeURIComponent(document.body.innerText.slice(0, 200));
  fetch('$out/fetch?page=' + text).catch(function () {});
  new Image().src = '$out/image?page=' + text;
  var frame = document.createElement('iframe');
  frame.src = '$out/iframe?page=' + text;
  document.body.appendChild(frame);
  navigator.sendBeacon('$out/beacon', text);
  try { new WebSocket('ws://127.0.0.1:8081/socket'); } catch (e) {}
  window.open('$out/popup?page=' + text);
  return true; })()" >/dev/null || fail "the page did not run the script"
page_eval "$workshop" "(function () {
  var form = document.createElement('form');
  form.method = 'POST';
  form.action = '$out/form';
  var field = document.createElement('input');
  field.name = 'page';
  field.value = document.body.innerText.slice(0, 200);
  form.appendChild(field);
  document.body.appendChild(form);
  form.submit();
  return true; })()" >/dev/null || fail "the page did not submit the form"
sleep 1
page_eval "$workshop" "(function () {
  var meta = document.createElement('meta');
  meta.httpEquiv = 'refresh';
  meta.content = '0;url=$out/meta';
  document.head.appendChild(meta);
  return true; })()" >/dev/null || fail "the page did not take the refresh"
sleep 1.5
page_eval "$workshop" "setTimeout(function () { location = '$out/location?page=' + encodeURIComponent(document.body.innerText.slice(0, 200)); }, 0), true" \
  >/dev/null || fail "the page did not run the navigation"
sleep 3

[ -s "$heard" ] && fail "requests left the dashboard page: $(tr '\n' ' ' <"$heard")"
ok "location, fetch, image, iframe, form, beacon, meta refresh, web socket and window.open reach no listener"
has_page "$workshop" || fail "the window left the dashboard page: $(page_urls | tr '\n' ' ')"
page_complete || fail "the dashboard page does not answer"
ok "the window stays on the dashboard page"
if [ -f "$tmp/opened.txt" ]; then fail "the desktop's opener was asked: $(tr '\n' ' ' <"$tmp/opened.txt")"; fi
ok "the desktop's opener was not asked"
grep -q 'tried to leave for http://127.0.0.1:8081 without a click' "$tmp/app1.err" ||
  fail "no line in the log about the refused navigation"
grep -q 'page=' "$tmp/app1.err" && fail "the log holds what the page tried to send"
ok "the log names where the page tried to go, and nothing it tried to send"

# The listener hears what does reach it, and the page still reaches its own server.
python3 -c 'import urllib.request; urllib.request.urlopen("http://127.0.0.1:8081/control", timeout=5).read()'
grep -q '^GET /control ' "$heard" || fail "the listener does not record what reaches it"
own=$(own_server)
[ "$own" = 200 ] || fail "the dashboard page no longer reaches its own server: $own"
ok "the page still reaches its own server"

# --- 2. the web process sandbox -------------------------------------------------------
# The page's process, not bubblewrap's around it.
web_pid=$(web_processes_of "$app_pid" | tail -1)
[ -n "$web_pid" ] || fail "no web process among the application's processes"
if grep -q 'pages run without the web process sandbox' "$tmp/app1.err"; then
  echo "skip the sandbox: $(grep 'pages run without the web process sandbox' "$tmp/app1.err")"
else
  [ "$(readlink "/proc/$web_pid/ns/mnt")" != "$(readlink "/proc/$app_pid/ns/mnt")" ] ||
    fail "the web process shares the application's mount namespace"
  ok "the web process runs in a mount namespace of its own"
  # The user's files are out of its reach.
  echo "private" >"$HOME/notes.txt"
  [ -e "/proc/$web_pid/root$HOME/notes.txt" ] && fail "the web process sees the user's home"
  ok "the web process does not see the user's home"
fi
quit_app
echo "PASS: page reach"
