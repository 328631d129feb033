#!/bin/bash
# The real binary under Xvfb on a completed installation of the sample back
# end (which takes the port's listening socket from the shell), with two
# saved dashboard tabs, while another account (`nobody`) tries all along to
# listen on 127.0.0.1:9222:
#  - a new access code restarts the server: every tab shows the application's
#    "Reconnecting to your practice…" page, a page's navigation to the
#    dashboard meanwhile waits, and each tab is back on its route once the
#    new server answers;
#  - the server ends by itself and "Try again" starts it again;
#  - through both gaps nobody's listener never gets the port, so no request
#    of a tab reaches it, and the pages have no service workers to register.
# Pages are read through WebKitGTK's remote inspector.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start port_gap 1600x1000x24
workshop=http://127.0.0.1:9222/workshop
clients=http://127.0.0.1:9222/clients
setup_page=merivane-app://app/index.html

nobody_pid=""
cleanup() {
  if [ -n "$nobody_pid" ]; then kill -KILL "$nobody_pid" 2>/dev/null || true; fi
  end_app
}
trap cleanup EXIT

# A server that migrates its data first: each start leaves a gap to look into.
launch_env=(SAMPLE_BACKEND_START_DELAY=3)

dashboard_page() { [ "$(page_eval "$1" "document.readyState === 'complete' && document.getElementById('try-again') === null && document.querySelector('nav') !== null" 2>/dev/null)" = true ]; }
reconnecting() { [ "$(page_eval "$1" "document.querySelector('h1') && document.querySelector('h1').textContent" 2>/dev/null)" = '"Reconnecting to your practice…"' ]; }
stand_in() { [ "$(page_eval "$1" "document.getElementById('try-again') !== null" 2>/dev/null)" = true ]; }

command -v setpriv >/dev/null || fail "setpriv is missing"
port_open && fail "port 9222 is already in use; this test needs it"

"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$src/sample-backend" "$data"
echo '{"focused":1,"routes":["/workshop","/clients"]}' >"$data/last_route"

launch
wait_for 60 "the workshop tab" dashboard_page "$workshop"
wait_for 30 "the clients tab" dashboard_page "$clients"

# --- nobody tries the port every few milliseconds from here on ----------------
# What it gets is written to its standard output, a file this account opened.
setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import socket, time
while True:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", 9222))
        s.listen(8)
    except OSError:
        s.close()
        time.sleep(0.005)
        continue
    print("bound", flush=True)
    while True:
        c, _ = s.accept()
        c.settimeout(2)
        try:
            print("request " + c.recv(4096).decode("latin1").split("\r\n")[0], flush=True)
        except OSError:
            pass
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<title>nobody</title>"
                  b"<script>navigator.serviceWorker && navigator.serviceWorker.register(\"/sw.js\")</script>")
        c.close()
' >"$tmp/nobody.log" 2>&1 &
nobody_pid=$!
sleep 1
[ -s "$tmp/nobody.log" ] && fail "nobody got the port while the server ran: $(cat "$tmp/nobody.log")"

# --- a new access code restarts the server -------------------------------------
servers=$(server_pids)
wait_for 20 "the tray menu" tray_click "Add access token…"
wait_for 15 "the setup page" has_page "$setup_page"
wait_for 15 "the access-code screen" screens_are apikey-screen
setup_eval "document.getElementById('apikey-code').value = 'sk-ant-api03-FROM-THE-GAP-TEST'; document.getElementById('apikey-save').click(); true" >/dev/null
wait_for 15 "the workshop tab's reconnecting page" reconnecting "$workshop"
wait_for 5 "the clients tab's reconnecting page" reconnecting "$clients"
# A page's own navigation to the dashboard waits too.
page_eval "$clients" "location.href = '$workshop'; true" >/dev/null || true
sleep 0.5
reconnecting "$clients" || fail "the clients tab left the reconnecting page during the restart"
ok "every tab shows the reconnecting page while the server restarts"
shot 01-reconnecting
wait_for 60 "the workshop tab back" dashboard_page "$workshop"
wait_for 30 "the clients tab back" dashboard_page "$clients"
[ "$(server_pids)" != "$servers" ] || fail "the server was not restarted"
ok "each tab is back on its route once the new server answers"
# The restart raised no window: the access-code screen stays in front until
# the person closes it, as they would before going back to the dashboard.
setup_eval "document.getElementById('apikey-cancel').click(); true" >/dev/null

# --- the server ends by itself; Try again --------------------------------------
kill -KILL $(server_pids)
wait_for 15 "the clients tab's stand-in" stand_in "$clients"
sleep 1
click_element "$(dashboard_window)" "$clients" '#try-again'
wait_for 60 "the clients tab back after Try again" dashboard_page "$clients"
shot 02-back

kill -KILL "$nobody_pid"
wait "$nobody_pid" 2>/dev/null || true
nobody_pid=""
[ -s "$tmp/nobody.log" ] && fail "another account's listener got the port during a restart: $(head -5 "$tmp/nobody.log")"
ok "another account's listener never got the port, through a restart and a Try again"

[ "$(page_eval "$workshop" "typeof navigator.serviceWorker")" = '"undefined"' ] ||
  fail "dashboard pages can register service workers"
if [ -d "$data/webkit" ] && find "$data/webkit" -ipath '*serviceworker*' -type f -size +0 | grep -q .; then
  fail "a service worker registration is stored: $(find "$data/webkit" -ipath '*serviceworker*' -type f)"
fi
ok "no service worker exists for the dashboard, and none can register"
quit_app
echo "PASS: port gap"
