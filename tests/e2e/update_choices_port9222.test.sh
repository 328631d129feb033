#!/bin/bash
# "Check for updates automatically" off, with real peers: a release made
# with `make release` (the build tree the update loop's run keeps, whose
# launches wait 3 s, not a minute, to check), installed into a folder of the
# user's, and a local HTTPS server that records every request. Started with
# the choice off in preferences.json, the copy sends no request to the update
# endpoint during the update delay and a minute beyond; "Check for updates
# now" in the Merivane menu (read and used through the accessibility tree, as
# a screen reader would) makes one, which finds the copy up to date.
set -uo pipefail

src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=release_kit.sh
. "$src/tests/e2e/release_kit.sh"
atspi_python=/usr/bin/python3

if [ -z "${MERIVANE_E2E_INNER:-}" ]; then
  "$atspi_python" -c 'import pyatspi' 2>/dev/null || { echo "missing pyatspi (python3-pyatspi)"; exit 1; }
  release_kit_start
  release "$current" "$tmp/dist"
  echo "ok   make release $current"
  arch=$(uname -m)
  mkdir -p "$tmp/apps"
  tar -xzf "$tmp/dist/merivane-$current-linux-$arch.tar.gz" -C "$tmp/apps"
  mv "$tmp/apps/merivane-$current" "$tmp/apps/merivane"
  # What the endpoint offers: this very version.
  cp "$tmp/dist/latest.json" "$tmp/www/latest.json"
  mkdir -p "$tmp/home" "$tmp/config"
  mkdir -m 700 "$tmp/run"
  export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run"
  unset XDG_DATA_HOME XDG_CACHE_HOME NO_AT_BRIDGE
  export MERIVANE_E2E_INNER="$tmp" MERIVANE_E2E_CURRENT="$current"
  timeout 280 xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- bash "$0"
  exit $?
fi

tmp="$MERIVANE_E2E_INNER"
app="$tmp/apps/merivane/bin/merivane"
data="$HOME/.local/share/care.merivane.app"
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null' EXIT
manifest_requests() {
  if [ -f "$tmp/requests.log" ]; then grep -c '^/latest.json$' "$tmp/requests.log"; else echo 0; fi
}
logged() { grep -qsF "$1" "$data/updater.log"; }

# Past first-run setup, with automatic checks off as the Preferences page
# leaves them; the sample back end needs only the standard library.
mkdir -p "$data/venv/bin"
ln -sf "$(command -v python3)" "$data/venv/bin/python"
touch "$data/setup_complete"
"$src/tests/support/record_environment.sh" "$src/sample-backend" "$data"
printf '{\n  "updates": {\n    "check_automatically": false\n  }\n}\n' > "$data/preferences.json"

"$atspi_python" -c 'import pyatspi; pyatspi.Registry.getDesktop(0).childCount' || fail "no accessibility bus"
"$app" 2> "$tmp/app.log" &
pid=$!
started=$SECONDS
wait_for 60 logged "Automatic update checks are off; Merivane checks when asked"
check $? "the start says that automatic checks are off"
# The release's delay is 3 s; a minute beyond it.
sleep $((63 - (SECONDS - started)))
[ "$(manifest_requests)" -eq 0 ]
check $? "no request reached the update endpoint in the update delay and a minute beyond"
! logged "Checking for updates"
check $? "no check was made"

tree() { "$atspi_python" "$src/tests/e2e/menu_tree.py" "$pid" "$@"; }
# A dashboard window is titled for its page ("Home — Merivane").
has_item() { tree paths > "$tmp/paths.txt" 2>&1; grep -qE "^(.+ — )?Merivane / menu bar / Merivane / Check for updates now\$" "$tmp/paths.txt"; }
wait_for 60 has_item
offered=$?
check $offered "the dashboard window's Merivane menu offers Check for updates now"
[ $offered -eq 0 ] || head -20 "$tmp/paths.txt"
dashboard_window=$(grep -E "^(.+ — )?Merivane / menu bar / Merivane / Check for updates now\$" "$tmp/paths.txt" | head -1 | sed 's| / menu bar / .*||')
tree activate "$dashboard_window" Merivane "Check for updates now"
wait_for 60 logged "Up to date (v$MERIVANE_E2E_CURRENT)"
check $? "Check for updates now checks, and finds this version up to date"
sleep 2
[ "$(manifest_requests)" -eq 1 ]
check $? "one request reached the update endpoint ($(manifest_requests))"

kill -TERM "$pid"
wait_for 20 bash -c "! kill -0 $pid 2>/dev/null"
check $? "the copy quits"
pid=""
verdict
