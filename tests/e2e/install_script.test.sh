#!/bin/bash
# packaging/install.sh on a small release folder of its own (no build
# needed): links at the destinations stay untouched at their targets, an
# interrupt at any step leaves a working install, and root refuses another
# user's home.
set -u
src="${MERIVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
. "$src/tests/e2e/checks.sh"
tmp=$(mktemp -d)
trap 'chmod -R u+w "$tmp" 2>/dev/null; rm -rf -- "$tmp"' EXIT

make_release() {  # make_release <version>: a release folder in $tmp/rel-<version>
  local r="$tmp/rel-$1/merivane-$1"
  mkdir -p "$r/bin" "$r/share/applications" "$r/share/metainfo" "$r/lib"
  cp "$src/packaging/install.sh" "$r/install.sh"
  printf 'application=merivane\nversion=%s\n' "$1" > "$r/.merivane-install"
  printf '#!/bin/sh\necho merivane %s\n' "$1" > "$r/bin/merivane"
  chmod 755 "$r/bin/merivane" "$r/install.sh"
  for i in 1 2 3 4 5 6; do head -c 20000 /dev/urandom > "$r/lib/part$i.so"; done
  cp "$src/packaging/merivane.desktop" "$r/share/applications/merivane.desktop"
  cp "$src/packaging/care.merivane.app.metainfo.xml" "$r/share/metainfo/"
  for size in 32x32 128x128 256x256; do
    mkdir -p "$r/share/icons/hicolor/$size/apps"
    { cat "$src/packaging/icons/32x32.png"; echo "$1"; } > "$r/share/icons/hicolor/$size/apps/merivane.png"
  done
  echo "$r"
}
v1=$(make_release 1.0.0)
v2=$(make_release 2.0.0)
export HOME="$tmp/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME
dest="$HOME/.local/opt/merivane"
share="$HOME/.local/share"

working() {  # the install in place runs, whichever version it is
  [ -f "$dest/.merivane-install" ] && out=$("$dest/bin/merivane" 2>/dev/null) &&
    case $out in "merivane 1.0.0" | "merivane 2.0.0") true ;; *) false ;; esac &&
    [ "$(ls "$dest/lib" | wc -l)" -eq 6 ]
}
leftovers() { ls -A "$HOME/.local/opt" | grep -c '^\.merivane\.install-' ; }

# Links at the destinations, pointing at files that are not install.sh's.
mkdir -p "$share/icons/hicolor/128x128/apps" "$share/metainfo" "$tmp/victim"
echo "precious icon" > "$tmp/victim/icon"
echo "precious metainfo" > "$tmp/victim/metainfo"
ln -s "$tmp/victim/icon" "$share/icons/hicolor/128x128/apps/merivane.png"
ln -s "$tmp/victim/metainfo" "$share/metainfo/care.merivane.app.metainfo.xml"
"$v1/install.sh" > "$tmp/out" 2>&1
check $? "install.sh installs a release"
grep -qF "  program:        $dest" "$tmp/out" && grep -qF "  metainfo:       $share/metainfo/care.merivane.app.metainfo.xml" "$tmp/out"
check $? "it says where everything went"
working
check $? "the installed program runs"
[ "$(cat "$tmp/victim/icon")" = "precious icon" ] && [ "$(cat "$tmp/victim/metainfo")" = "precious metainfo" ]
check $? "the files the links pointed at are untouched"
[ ! -L "$share/icons/hicolor/128x128/apps/merivane.png" ] && [ ! -L "$share/metainfo/care.merivane.app.metainfo.xml" ] &&
  cmp -s "$share/icons/hicolor/128x128/apps/merivane.png" "$v1/share/icons/hicolor/128x128/apps/merivane.png"
check $? "the links were replaced by the release's files"

# Every external command install.sh starts goes through a wrapper that, at
# the chosen call, signals install.sh and then runs the command: the signal
# lands between two steps.
mkdir -p "$tmp/wrap"
for c in mv cp rm mkdir mktemp chmod perl stat dirname head cmp grep id uname; do
  real=$(command -v "$c") || continue
  cat > "$tmp/wrap/$c" <<W
#!/bin/sh
n=\$(( \$(cat "\$WRAP_COUNT") + 1 )); echo \$n > "\$WRAP_COUNT"
if [ "\$n" = "\$KILL_AT" ]; then
  kill -\$KILL_SIG "\$(cat "\$WRAP_PID")"
  # A killed shell waits for nothing: the step it was about to start never runs.
  [ "\$KILL_SIG" != KILL ] || exit 1
fi
if [ "$c" = perl ] && [ -n "\${NO_EXCHANGE:-}" ]; then exit 1; fi
exec "$real" "\$@"
W
  chmod 755 "$tmp/wrap/$c"
done

interrupt_each_step() {  # interrupt_each_step <signal> <exchange|renames>
  local sig=$1 how=$2 n=1 bad=0 recovered=0
  while [ $n -lt 200 ]; do
    # Each run swaps over the last one's result, v1 or v2 alike.
    working || "$v1/install.sh" > /dev/null 2>&1 || { bad=1; break; }
    echo 0 > "$tmp/count"
    env PATH="$tmp/wrap:$PATH" WRAP_COUNT="$tmp/count" WRAP_PID="$tmp/pid" KILL_AT=$n KILL_SIG=$sig \
      NO_EXCHANGE=$([ "$how" = renames ] && echo 1) \
      sh -c 'echo $$ > "$WRAP_PID"; exec "$0"' "$v2/install.sh" > "$tmp/out.$n" 2>&1
    local status=$?
    if ! working; then
      # Only a kill no shell can catch, between the two renames, may leave
      # nothing in place; the next run puts the earlier install back.
      if [ "$sig" = KILL ] && [ "$how" = renames ] && "$v1/install.sh" > "$tmp/rerun" 2>&1 &&
        grep -q "Restored the earlier install" "$tmp/rerun" && working; then
        recovered=$((recovered + 1))
      else
        echo "  not working after SIG$sig at step $n ($how)"; bad=1
      fi
    fi
    [ $status -eq 0 ] && [ "$(cat "$tmp/count")" -lt $n ] && break
    n=$((n + 1))
  done
  "$v2/install.sh" > /dev/null 2>&1 && working && [ "$("$dest/bin/merivane")" = "merivane 2.0.0" ] && [ "$(leftovers)" -eq 0 ] || bad=1
  echo "  ($((n - 1)) steps interrupted; $recovered restored by the next run)"
  return $bad
}
interrupt_each_step TERM exchange
check $? "SIGTERM at any step leaves a working install (exchange), and the next run completes with nothing left over"
interrupt_each_step KILL exchange
check $? "SIGKILL at any step leaves a working install (exchange)"
interrupt_each_step TERM renames
check $? "SIGTERM at any step leaves a working install (two renames)"
interrupt_each_step KILL renames
check $? "SIGKILL at any step leaves a working install or one the next run restores (two renames)"

# Root for another user's home: refused, nothing changed.
if [ "$(id -u)" = 0 ]; then
  other="$tmp/otherhome"
  mkdir -p "$other"
  chown 65534:65534 "$other"
  HOME="$other" "$v1/install.sh" > "$tmp/out" 2>&1
  status=$?
  [ $status -ne 0 ] && grep -q "belongs to another user" "$tmp/out" && [ -z "$(ls -A "$other")" ]
  check $? "as root, another user's home is refused with a sentence and left as it was"
fi

verdict
