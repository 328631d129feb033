#!/bin/bash
# The .deb as Debian expects it, and no test files in anything shipped:
#  - scripts/deb.sh builds the package; lintian finds no error or warning;
#  - the program and its uv live in /usr/lib/merivane, /usr/bin holds only a
#    link to the program, and the link runs it;
#  - the desktop entry, the AppStream metadata and the manual page validate;
#  - neither the package nor the release folder (the tree release.sh archives
#    and install.sh copies) holds the back end's tests, and the packaged
#    program names no benchmark or test variable.
# Settings: MERIVANE_SOURCE_DIR, MERIVANE_BUILD_DIR (a configured build tree;
# the package's own tree sits beside it as <build>-package-deb unless DEB_BUILD
# names one).
set -u
src="${MERIVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
build="${MERIVANE_BUILD_DIR:-$src/build}"
. "$src/tests/e2e/checks.sh"

for tool in lintian dpkg-deb desktop-file-validate appstreamcli; do
  if ! command -v "$tool" > /dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (scripts/install-deps.sh installs it); the package checks did not run"
    exit 77
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT

# Built like the normal build (CPack strips the program either way) in a tree
# beside it, not inside: the compiler cache sees paths relative to the build
# tree, and only at the same depth are they the normal build's, so the cache
# serves all but the files the package's settings change.
DEB_BUILD="${DEB_BUILD:-$build-package-deb}" DEB_BUILD_TYPE="${DEB_BUILD_TYPE:-RelWithDebInfo}" DIST="$tmp/dist" \
  "$src/scripts/deb.sh" > "$tmp/deb.log" 2>&1
status=$?
check $status "scripts/deb.sh builds a package"
if [ $status -ne 0 ]; then
  tail -30 "$tmp/deb.log"
  verdict
  exit 1
fi
deb=$(ls "$tmp"/dist/merivane_*.deb | head -1)

# Root is told that lintian should not run as root; that note is not a tag.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" > "$tmp/lintian.out" 2>&1
status=$?
grep -v "^running with root privileges is not recommended" "$tmp/lintian.out" | sed 's/^/  lintian: /'
check $status "lintian reports no error or warning"

dpkg-deb -c "$deb" > "$tmp/contents"
paths=$(awk '{print $6}' "$tmp/contents")
missing=""
for f in ./usr/lib/merivane/merivane ./usr/lib/merivane/uv ./usr/bin/merivane ./usr/share/man/man1/merivane.1.gz \
  ./usr/share/doc/merivane/copyright ./usr/share/doc/merivane/changelog.gz \
  ./usr/share/merivane/resources/src/combined_dashboard.py; do
  grep -qxF "$f" <<< "$paths" || missing="$missing $f"
done
[ -z "$missing" ]
check $? "the package holds the program and uv in /usr/lib/merivane, the manual page, copyright and changelog${missing:+ (missing:$missing)}"
[ "$(grep -c '^\./usr/bin/.' <<< "$paths")" = 1 ] && grep -qE '^l.* \./usr/bin/merivane -> \.\./lib/merivane/merivane$' "$tmp/contents"
check $? "/usr/bin holds only a link to the program: $(grep '\./usr/bin/.' "$tmp/contents" | awk '{print $6, $7, $8}' | paste -sd, -)"
shipped_tests=$(grep -E '(^|/)(tests?|tests\.cmake|__pycache__)(/|$)|\.pyc$|/test_[^/]*\.py$' <<< "$paths")
[ -z "$shipped_tests" ]
check $? "the package holds no test files${shipped_tests:+: $(echo $shipped_tests)}"

root="$tmp/root"
dpkg-deb -x "$deb" "$root"
[ "$("$root/usr/bin/merivane" --version)" = "Merivane $(dpkg-deb -f "$deb" Version)" ]
check $? "the link in /usr/bin runs the program (--version gives the package's version)"
! grep -qaE 'MERIVANE_BENCH_MARK|MERIVANE_TEST_' "$root/usr/lib/merivane/merivane"
check $? "the packaged program reads no benchmark or test variable"
desktop-file-validate "$root/usr/share/applications/merivane.desktop"
check $? "desktop-file-validate accepts the packaged entry"
appstreamcli validate --no-net "$root/usr/share/metainfo/care.merivane.app.metainfo.xml" > "$tmp/appstream.out" 2>&1
check $? "appstreamcli validate accepts the packaged metadata$(grep -E '^[EW]:' "$tmp/appstream.out" | paste -sd' ' -)"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/merivane.1.gz" 2> "$tmp/man.err" > "$tmp/man.out"
[ ! -s "$tmp/man.err" ] && grep -q -- "--new-window" "$tmp/man.out"
check $? "the manual page formats without warnings$(head -3 "$tmp/man.err" | paste -sd' ' -)"

# The release folder: what cmake --install lays out for release.sh's archive,
# and what install.sh copies into a home.
cmake --install "$build" --prefix "$tmp/release" > /dev/null 2>&1
check $? "cmake --install lays out a release folder"
shipped_tests=$(cd "$tmp/release" && find . \( -name tests -o -name test -o -name tests.cmake -o -name __pycache__ \
  -o -name '*.pyc' -o -name 'test_*.py' \) -print)
[ -z "$shipped_tests" ] && [ -f "$tmp/release/share/merivane/resources/src/combined_dashboard.py" ] &&
  [ -x "$tmp/release/bin/merivane" ] && [ -x "$tmp/release/bin/uv" ]
check $? "the release folder keeps bin/merivane with uv beside it and holds no test files${shipped_tests:+: $(echo $shipped_tests)}"

verdict
