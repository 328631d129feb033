#!/bin/bash
# Windows, tabs, the menu bar's accelerators, the tray and the exit sequence
# of the GTK shell, with a session bus for the tray indicator.
set -euo pipefail
probe="${MERIVANE_E2E_BIN_DIR:?}/shell_windows_probe"
[ -x "$probe" ] || { echo "missing $probe (build the shell_windows_probe target)"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1
# A site of two pages: one painting a background of its own, one painting
# none that the server holds back for 3 s.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$port" <<'EOF' &
import http.server, sys, time
class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/slow-clear"):
            time.sleep(3)
            body = b"<!doctype html><title>Clear</title><p>Clear</p>"
        else:
            body = b"<!doctype html><title>Painted</title><body style='background:#123456'><p>Painted</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Site).serve_forever()
EOF
site_pid=$!
trap 'kill "$site_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
export PROBE_SITE="http://127.0.0.1:$port"
timeout 60 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$probe"
