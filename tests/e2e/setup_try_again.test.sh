#!/bin/bash
# First-run setup without a network, with the real binary under Xvfb, the
# sample back end and a uv (the offline stand-in behind a wrapper the test
# controls) whose Python download fails while the test says so:
#  - the setup-failed screen leads with a plain sentence, keeps the step's own
#    error text below it, and offers Try again and Quit;
#  - Quit on that screen ends the application;
#  - with the network back, Try again in the same process reruns setup from
#    its first step and reaches the practice form, without a relaunch.
# Pages are driven through WebKitGTK's remote inspector.
set -euo pipefail

bin="${MERIVANE_BIN:?}"
src="${MERIVANE_SOURCE_DIR:?}"
# shellcheck source=app_kit.sh
. "$src/tests/e2e/app_kit.sh"
app_kit_start setup_try_again 1600x1000x24

# A copy of the binary with its own uv beside it: "python install" fails
# while $tmp/offline exists, as the real tool does without a network.
mkdir -p "$tmp/bin"
cp "$bin" "$tmp/bin/merivane"
cat >"$tmp/bin/uv" <<EOF
#!/bin/bash
echo "\$*" >> "$tmp/uv.log"
if [ "\$1" = python ] && [ -e "$tmp/offline" ]; then
  echo "error: Failed to download Python: network unreachable" >&2
  exit 1
fi
exec "$(dirname "$bin")/uv" "\$@"
EOF
chmod +x "$tmp/bin/uv"

app="$tmp/bin/merivane"
is_true() { [ "$("$@" 2>/dev/null)" = true ]; }
shown() { is_true setup_eval "getComputedStyle(document.getElementById('$1')).display !== 'none'"; }
text_of() { setup_eval "document.getElementById('$1').textContent"; }
failed_screen() { shown setup-failed-actions && shown error-lead; }
uv_runs() { grep -c "^$1" "$tmp/uv.log" 2>/dev/null || true; }

touch "$tmp/offline"

# --- Quit on the setup-failed screen ------------------------------------------
launch
wait_for 30 "the setup page" has_page "$setup_page"
wait_for 60 "the setup-failed screen" failed_screen
[ "$(text_of status)" = '"Setup failed."' ] || fail "status: $(text_of status)"
[ "$(text_of error-lead)" = '"Merivane could not download what it needs. Check the internet connection, then choose Try again."' ] ||
  fail "lead: $(text_of error-lead)"
[ "$(text_of error-step)" = '"The step that did not finish: downloading Python, which Merivane’s practice software runs on."' ] ||
  fail "step: $(text_of error-step)"
# The failure's own text, unchanged, under a folded Details.
[ "$(text_of error)" = '"uv python install 3.12 failed (exit Some(1)) — after 3 attempts. Check your internet connection and try again."' ] ||
  fail "error text: $(text_of error)"
is_true setup_eval "!document.getElementById('error-details').open" || fail "the details are not folded away"
# Nothing speaks of progress that has stopped.
! shown bar-track && ! shown progress-note || fail "the progress bar or its note stays under the failure"
[ "$(setup_eval "(function (s) { return s.userSelect || s.webkitUserSelect; })(getComputedStyle(document.getElementById('error')))")" = '"text"' ] ||
  fail "the error text cannot be selected for copying"
shown setup-retry-btn && shown setup-quit-btn || fail "Try again or Quit is missing"
[ "$(uv_runs 'python install')" = 3 ] || fail "python install ran $(uv_runs 'python install') times, not 3"
shot 01-setup-failed
ok "the setup-failed screen leads with a plain sentence, keeps the error text, offers Try again and Quit"

# The application may be gone before the inspector answers.
setup_eval "document.getElementById('setup-quit-btn').click(); true" >/dev/null 2>&1 || true
end=$((SECONDS + 20))
while kill -0 "$app_pid" 2>/dev/null; do
  [ $SECONDS -lt $end ] || fail "Quit on the setup-failed screen did not end the application"
  sleep 0.2
done
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" = 0 ] || fail "the application ended with status $status after Quit"
ok "Quit on the setup-failed screen ends the application"

# --- Try again once the network is back ------------------------------------------
rm -f "$tmp/uv.log"
launch
pid_before=$app_pid
wait_for 30 "the setup page" has_page "$setup_page"
wait_for 60 "the setup-failed screen" failed_screen
rm -f "$tmp/offline"
setup_eval "document.getElementById('setup-retry-btn').click(); true" >/dev/null
wait_for 10 "the progress view" is_true setup_eval "getComputedStyle(document.getElementById('error-details')).display === 'none' && getComputedStyle(document.getElementById('setup-failed-actions')).display === 'none'"
wait_for 90 "the practice form" screens_are config-screen
wait_for 10 "the form to fade in" is_true setup_eval "document.getElementById('config-screen').classList.contains('visible')"
kill -0 "$pid_before" 2>/dev/null || fail "the application ended"
[ "$app_pid" = "$pid_before" ] || fail "the application was relaunched"
[ "$(uv_runs 'python install')" = 4 ] || fail "python install ran $(uv_runs 'python install') times, not 3 and then 1"
[ "$(uv_runs 'venv --clear')" = 1 ] && [ "$(uv_runs 'pip install')" = 1 ] ||
  fail "the rerun did not create the environment and install the packages once: $(cat "$tmp/uv.log")"
[ -x "$data/venv/bin/python" ] || fail "no environment after the rerun"
[ -f "$data/venv_built_from" ] || fail "the environment's record was not written"
shot 02-form-after-try-again
ok "Try again reruns setup in the same process and reaches the practice form"
