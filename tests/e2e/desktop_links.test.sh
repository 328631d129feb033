#!/bin/bash
# merivane: links reach the copy packaging/install.sh put in place. For a
# table of home folders (plain, and with the characters desktop entries
# reserve or escape), the installer's Exec= line is checked as text, by
# desktop-file-validate, and by opening a link with `gio open`; Debian's
# xdg-open on its generic path (no desktop environment detected) is checked
# for a plain home. The installed program is a stand-in that writes down the
# path it ran as and its arguments. No display and no session bus needed.
set -u
src="${MERIVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
. "$src/tests/e2e/checks.sh"
tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT

# A release folder whose program records how it was started.
rel="$tmp/rel/merivane-1.0.0"
mkdir -p "$rel/bin" "$rel/share/applications" "$rel/share/metainfo"
cp "$src/packaging/install.sh" "$rel/install.sh"
printf 'application=merivane\nversion=1.0.0\n' > "$rel/.merivane-install"
cat > "$rel/bin/merivane" <<'SH'
#!/bin/sh
{ printf '%s\n' "$0"; for a; do printf '%s\n' "$a"; done; } > "$MERIVANE_LINK_RECORD.tmp"
mv -f "$MERIVANE_LINK_RECORD.tmp" "$MERIVANE_LINK_RECORD"
SH
chmod 755 "$rel/bin/merivane" "$rel/install.sh"
cp "$src/packaging/merivane.desktop" "$rel/share/applications/"
cp "$src/packaging/care.merivane.app.metainfo.xml" "$rel/share/metainfo/"
for size in 32x32 128x128 256x256; do
  mkdir -p "$rel/share/icons/hicolor/$size/apps"
  cp "$src/packaging/icons/32x32.png" "$rel/share/icons/hicolor/$size/apps/merivane.png"
done

link='merivane://open?token=abc%20def'

# A clean environment: no desktop named, no session bus to ask (so neither
# xdg-open nor GIO finds GNOME or KDE), and no browser to fall back to.
run_clean() {  # run_clean <home> <command...>
  local home=$1
  shift
  env -i PATH="/usr/local/bin:/usr/bin:/bin" HOME="$home" LANG=C.UTF-8 \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" BROWSER=false \
    MERIVANE_LINK_RECORD="$tmp/record" ${EXTRA_ENV:-} "$@"
}

reached() {  # reached <home>: the record names the installed program and the link
  local want="$1/.local/opt/merivane/bin/merivane"
  local end=$((SECONDS + 10))
  until [ -f "$tmp/record" ]; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
  [ "$(sed -n 1p "$tmp/record")" = "$want" ] && [ "$(sed -n 2p "$tmp/record")" = "$link" ] &&
    [ "$(wc -l < "$tmp/record")" -eq 2 ]
}

# name | the home folder's last part | the Exec= line install.sh must write
# (BASE stands for the rest of the home's path, which has no reserved
# character). Inside quotes \ " ` $ take a backslash, and the key file
# doubles every backslash again; % is doubled everywhere.
cases=(
  'plain|home|Exec=BASE/home/.local/opt/merivane/bin/merivane %u'
  'space|my home|Exec="BASE/my home/.local/opt/merivane/bin/merivane" %u'
  'double quote|say "hi"|Exec="BASE/say \\"hi\\"/.local/opt/merivane/bin/merivane" %u'
  'dollar|$HOME|Exec="BASE/\\$HOME/.local/opt/merivane/bin/merivane" %u'
  'percent|100%|Exec=BASE/100%%/.local/opt/merivane/bin/merivane %u'
  'percent and space|100 %|Exec="BASE/100 %%/.local/opt/merivane/bin/merivane" %u'
  'backslash|back\slash|Exec="BASE/back\\\\slash/.local/opt/merivane/bin/merivane" %u'
  'apostrophe|ann'"'"'s|Exec="BASE/ann'"'"'s/.local/opt/merivane/bin/merivane" %u'
  'backtick|`tick`|Exec="BASE/\\`tick\\`/.local/opt/merivane/bin/merivane" %u'
  'parenthesis and semicolon|a(b);c|Exec="BASE/a(b);c/.local/opt/merivane/bin/merivane" %u'
)

n=0
for row in "${cases[@]}"; do
  IFS='|' read -r name part want <<< "$row"
  n=$((n + 1))
  base="$tmp/h$n"
  home="$base/$part"
  mkdir -p "$home"
  rm -f "$tmp/record"
  run_clean "$home" "$rel/install.sh" > "$tmp/install.out" 2>&1
  if [ $? -ne 0 ]; then
    cat "$tmp/install.out"
    check 1 "$name: install.sh installs into \"$home\""
    continue
  fi
  desktop="$home/.local/share/applications/merivane.desktop"
  want=${want//BASE/$base}
  got=$(grep '^Exec=' "$desktop" | head -1)
  [ "$got" = "$want" ]
  check $? "$name: install.sh writes $want${got:+ (got $got)}"
  grep -qxF "Exec=${want#Exec=}" "$desktop" && grep -c '^Exec=' "$desktop" | grep -qx 3 &&
    grep -qxF "${want% %u} --new-window" "$desktop" && grep -qxF "${want% %u} --new-tab" "$desktop"
  check $? "$name: the New Window and New Tab actions start the same program"
  desktop-file-validate "$desktop"
  check $? "$name: desktop-file-validate accepts the entry"

  rm -f "$tmp/record"
  run_clean "$home" gio open "$link" > "$tmp/gio.out" 2>&1
  if [[ $part == *%* ]]; then
    # GLib looks the program up before it undoes %%, so no Exec= form lets
    # it start a program whose path holds a %; the installer says so.
    grep -q "holds a %" "$tmp/install.out"
    check $? "$name: install.sh warns that some desktops cannot open links with this path"
  else
    reached "$home"
    check $? "$name: gio open hands the link to the installed copy$( [ -f "$tmp/record" ] || { echo ' ('; cat "$tmp/gio.out"; echo ')'; })"
  fi

  run_clean "$home" "$home/.local/opt/merivane/install.sh" --uninstall > "$tmp/uninstall.out" 2>&1
  [ ! -e "$desktop" ] && [ ! -e "$home/.local/opt/merivane" ]
  check $? "$name: --uninstall recognises the entry it wrote and removes it"
done

# Debian's xdg-open, outside GNOME and KDE, takes the first word of Exec=
# as the program to run, and splits the data folders on white space: only a
# plain home works there, and that is the one desktops without their own
# opener meet in practice.
home="$tmp/xdg/home"
mkdir -p "$home"
run_clean "$home" "$rel/install.sh" > "$tmp/install.out" 2>&1
check $? "xdg-open: install.sh installs into a plain home"
for desktop_name in "" "X-Other"; do
  rm -f "$tmp/record"
  EXTRA_ENV="DISPLAY=:987 XDG_CURRENT_DESKTOP=$desktop_name" run_clean "$home" \
    sh -x /usr/bin/xdg-open "$link" > "$tmp/xdg.out" 2>&1
  status=$?
  grep -q 'open_generic ' "$tmp/xdg.out" && ! grep -q 'open_\(gnome\|kde\|xfce\|mate\|lxde\)' "$tmp/xdg.out"
  check $? "xdg-open (XDG_CURRENT_DESKTOP=\"$desktop_name\") takes its generic path"
  [ $status -eq 0 ] && reached "$home"
  check $? "xdg-open (XDG_CURRENT_DESKTOP=\"$desktop_name\") hands the link to the installed copy$( [ $status -eq 0 ] || echo " ($(grep 'xdg-open:' "$tmp/xdg.out"))")"
done

# An entry an earlier installer wrote (the path always quoted) is still
# recognised as this install's and removed with it.
sed -i "s|^Exec=$home/.local/opt/merivane/bin/merivane|Exec=\"$home/.local/opt/merivane/bin/merivane\"|" \
  "$home/.local/share/applications/merivane.desktop"
grep -q '^Exec="' "$home/.local/share/applications/merivane.desktop" &&
  run_clean "$home" "$home/.local/opt/merivane/install.sh" --uninstall > "$tmp/uninstall.out" 2>&1 &&
  [ ! -e "$home/.local/share/applications/merivane.desktop" ]
check $? "--uninstall also removes an entry an earlier installer wrote with the path in quotes"

verdict
