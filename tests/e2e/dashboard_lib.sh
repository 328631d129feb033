# Shared by the end-to-end scripts that drive the real binary's pages through
# WebKitGTK's remote inspector. Sourced, not run: the script sets src, data,
# tmp and inspector_port first, and defines fail.

inspect() { node --experimental-websocket --no-warnings "$src/tests/e2e/dashboard_inspector.mjs" "$inspector_port" "$@"; }

# Pages the inspector lists, one address a line.
page_urls() { inspect list 2>/dev/null | python3 2>/dev/null -c 'import json,sys; [print(p["url"]) for p in json.load(sys.stdin)]'; }

has_page() { page_urls | grep -qxF "$1"; }

page_eval() { inspect eval "$1" "$2"; }

# The dashboard servers of this temporary installation (found by the data
# directory in their environment, so other runs on the machine do not count).
server_pids() {
  local p
  for p in $(pgrep -f 'combined_dashboard[.]py' || true); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "TESSARY_DATA=$data" && echo "$p"
  done
  true
}

port_closed() { ! port_open; }
port_open() { python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(1); sys.exit(0 if s.connect_ex(("127.0.0.1", 9222)) == 0 else 1)'; }

# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "timed out after ${limit}s waiting for $what"
    sleep 0.3
  done
}
