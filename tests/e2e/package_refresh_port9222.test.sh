#!/bin/bash
# A release whose back end lists other packages, with the real binary under
# Xvfb, on a completed installation of a copy of the sample back end (prepared
# with the steps setup takes) whose requirements.txt then changes:
#  - the first start shows "Updating the practice software…" in the setup
#    window and installs the packages exactly once, into a new environment,
#    before the server starts; then the dashboard opens and the setup window
#    goes;
#  - the next start installs nothing.
# Pages are read through WebKitGTK's remote inspector.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start package_refresh 1600x1000x24

port_open && fail "port 9222 is already in use; this test needs it"

# A copy of the binary with its own uv beside it, which notes each call and
# whether the port answered then, and holds the package install until told.
mkdir -p "$tmp/bin"
cp "$bin" "$tmp/bin/merivane"
cat >"$tmp/bin/uv" <<EOF
#!/bin/bash
if python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(1); sys.exit(0 if s.connect_ex(("127.0.0.1", 9222)) == 0 else 1)'; then
  server=answering
else
  server=silent
fi
echo "\$1 \$2 (server \$server)" >> "$tmp/uv.log"
if [ "\$1" = pip ]; then
  for _ in \$(seq 1 600); do [ -e "$tmp/release-pip" ] && break; sleep 0.1; done
fi
exec "$(dirname "$bin")/uv" "\$@"
EOF
chmod +x "$tmp/bin/uv"

resources="$tmp/resources"
cp -r "$src/sample-backend" "$resources"
"$src/tests/support/completed_install.sh" "$(dirname "$bin")/uv" "$resources" "$data"
echo '# this release pins its packages differently' >>"$resources/requirements.txt"
touch "$data/venv/previous-environment"

app="$tmp/bin/merivane"
launch_env=(MERIVANE_RESOURCE_DIR="$resources")
is_true() { [ "$("$@" 2>/dev/null)" = true ]; }
status_has() { setup_eval "document.getElementById('status').textContent" 2>/dev/null | grep -qF "$1"; }
setup_visible() { [ -n "$(xdotool search --onlyvisible --name '^Merivane — (Setup|Access Code|Claude Code)$' 2>/dev/null)" ]; }
setup_gone() { ! setup_visible; }
dashboard_page() { page_urls | grep -q '^http://127.0.0.1:9222/'; }
uv_log() { cat "$tmp/uv.log" 2>/dev/null || true; }

# --- the first start of the new release ----------------------------------------
launch
wait_for 30 "the setup page" has_page "$setup_page"
wait_for 30 "the package install" grep -qs '^pip install' "$tmp/uv.log"
wait_for 10 "the progress line" status_has "Updating the practice software…"
setup_visible || fail "the setup window is not on screen during the update"
screens_are progress-screen || fail "the update is not shown as progress"
[ "$(setup_eval "document.getElementById('progress-title').textContent" 2>/dev/null)" = '"Updating the practice software"' ] ||
  fail "the setup page does not name the update: $(setup_eval "document.getElementById('progress-title').textContent" 2>&1)"
port_closed || fail "the server answers before the packages are installed"
[ -z "$(server_pids)" ] || fail "a server runs before the packages are installed"
shot 01-updating
touch "$tmp/release-pip"
wait_for 60 "the dashboard" dashboard_page
wait_for 15 "the setup window to go" setup_gone
[ "$(uv_log)" = "venv --clear (server silent)
pip install (server silent)" ] || fail "not one install before the server: $(uv_log)"
[ -e "$data/venv/previous-environment" ] && fail "the previous environment is still in use"
[ -e "$data/venv.new" ] && fail "the staged environment was left behind"
expected=$(printf 'python 3.12\nrequirements.txt sha256 %s' "$(sha256sum <"$resources/requirements.txt" | cut -d' ' -f1)")
[ "$(cat "$data/venv_built_from")" = "$expected" ] || fail "the record does not name the new requirements: $(cat "$data/venv_built_from")"
shot 02-dashboard-after-update
ok "a changed requirements.txt installs the packages once, before the server starts"

quit_app

# --- the next start -------------------------------------------------------------
launch
wait_for 60 "the dashboard" dashboard_page
sleep 1
[ "$(uv_log | wc -l)" = 2 ] || fail "the next start ran uv again: $(uv_log)"
setup_visible && fail "the setup window is on screen at a start with nothing to install"
ok "the next start installs nothing"
quit_app
