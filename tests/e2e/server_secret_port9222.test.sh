#!/bin/bash
# Only the application's windows reach its dashboard server, with the real
# binary under Xvfb on a completed installation of the sample back end:
#  - another account's requests (run as `nobody`) without the server's secret
#    are refused with 401, reads and writes alike;
#  - meanwhile the dashboard window shows its page, and again after a reload;
#  - another account's listeners on 127.0.0.2:9222 and [::1]:9222, which a
#    connection to 127.0.0.1:9222 never reaches, do not count as the port's
#    holder: the dashboard opens and its server is left running;
#  - page scripts cannot read the cookie that carries the secret, and the
#    secret is on no command line and in no file the application or WebKit
#    wrote, during the run or after it.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start server_secret 1600x1000x24
neighbours=()
clients=http://127.0.0.1:9222/clients

cleanup() {
  end_app
  for pid in "${neighbours[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# as_nobody METHOD PATH: the status another account gets, asking as a plain client would.
as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", 9222, timeout=10)
body = b"{\"telemetry_heartbeat\": true}" if sys.argv[1] != "GET" else None
c.request(sys.argv[1], sys.argv[2], body=body, headers={"Content-Type": "application/json"})
r = c.getresponse()
print(r.status)
sys.stdout.write(r.read().decode("utf-8", "replace"))
' "$1" "$2"
}
page_title() { page_eval "$clients" "document.title" 2>/dev/null; }
title_is_clients() { page_title | grep -q 'Clients'; }

port_open && fail "port 9222 is already in use; this test needs it"
command -v setpriv >/dev/null || fail "setpriv is missing"

for addr in 127.0.0.2 ::1; do
  setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET)
s.bind((sys.argv[1], 9222))
s.listen()
time.sleep(300)
' "$addr" &
  neighbours+=($!)
done
neighbour_listens() {
  python3 -c 'import socket, sys
socket.create_connection((sys.argv[1], 9222), timeout=1).close()' "$1" 2>/dev/null
}
wait_for 10 "another account's listener on 127.0.0.2" neighbour_listens 127.0.0.2
wait_for 10 "another account's listener on ::1" neighbour_listens ::1
port_open && fail "a listener on 127.0.0.2 or ::1 answered a connection to 127.0.0.1"

"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$src/sample-backend" "$data"
echo '{"focused":0,"routes":["/clients"]}' >"$data/last_route"

launch
wait_for 60 "the clients page" has_page "$clients"
wait_for 30 "the clients page to show" title_is_clients
ok "the dashboard window shows its page"

server=$(server_pids | head -1)
[ -n "$server" ] || fail "no dashboard server found"
secret=$(tr '\0' '\n' <"/proc/$server/environ" | sed -n 's/^MERIVANE_SERVER_SECRET=//p')
[[ "$secret" =~ ^[0-9a-f]{64}$ ]] || fail "the server was given no 256-bit secret: '$secret'"
tr '\0' ' ' <"/proc/$server/cmdline" | grep -qF "$secret" && fail "the secret is on the server's command line"
ok "the server has a 256-bit secret in its environment, not on its command line"
for pid in "${neighbours[@]}"; do kill -0 "$pid" 2>/dev/null || fail "another account's listener was ended"; done
ok "another account's listeners on 127.0.0.2 and ::1 leave the dashboard and its server alone"

for request in "GET /clients" "GET /" "GET /api/settings" "PUT /api/settings"; do
  # shellcheck disable=SC2086
  answer=$(as_nobody $request)
  [ "$(head -1 <<<"$answer")" = 401 ] || fail "another account's $request got: $answer"
  grep -q 'Clients' <<<"$answer" && fail "another account's $request saw the clients page"
done
[ -e "$data/settings.json" ] && fail "another account changed the settings"
ok "another account's reads and writes without the secret get 401"

title_is_clients || fail "the dashboard window lost its page"
[ "$(page_eval "$clients" "document.cookie")" = '""' ] || fail "a page script can read the cookie"
page_eval "$clients" "location.reload()" >/dev/null 2>&1 || true
sleep 2
wait_for 30 "the clients page after a reload" title_is_clients
ok "the dashboard window still shows its page, also after a reload, and its scripts see no cookie"

grep -rlF "$secret" "$tmp/home" "$tmp/data" "$tmp/cache" "$tmp/config" 2>/dev/null && fail "the secret was written to a file"
ok "no file holds the secret while the application runs"
quit_app
grep -rlF "$secret" "$tmp/home" "$tmp/data" "$tmp/cache" "$tmp/config" 2>/dev/null && fail "the secret was written to a file at quit"
ok "no file holds the secret after quit"
