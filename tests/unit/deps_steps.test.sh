#!/usr/bin/env bash
# The dependency steps: a release and a .deb ask for the build's system
# packages alone (no test package, nothing from npm, so they build offline
# once those are there); the full step asks for the tests' packages and the
# page tests' npm packages too. Run in a copy of the checkout's scripts with
# stand-ins for dpkg-query (nothing installed), apt-get and npm.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

mkdir -p "$work/co/scripts" "$work/co/tests/page" "$work/bin"
cp "$root/Makefile" "$work/co/"
cp "$root/scripts/install-deps.sh" "$root/scripts/packages.txt" "$root/scripts/test-packages.txt" "$work/co/scripts/"
echo '{}' >"$work/co/tests/page/package.json"
echo '{}' >"$work/co/tests/page/package-lock.json"
log=$work/calls
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "apt-get $*" >>"%s"\n' "$log" >"$work/bin/apt-get"
printf '#!/bin/sh\necho "npm $*" >>"%s"\n' "$log" >"$work/bin/npm"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*
mapfile -t build_pkgs < <(grep -v '^#' "$root/scripts/packages.txt" | grep .)
mapfile -t test_pkgs < <(grep -v '^#' "$root/scripts/test-packages.txt" | grep .)

# What each goal's dependency step runs, as make would run it.
for goal in release deb; do
  steps=$(make -C "$work/co" -n "$goal" 2>/dev/null | grep install-deps)
  if [ "$steps" != "./scripts/install-deps.sh --build" ]; then
    echo "FAIL make $goal runs the dependency step as: ${steps:-nothing}"
    failed=1
  else
    echo "ok   make $goal asks for the build's packages alone"
  fi
done

# step | packages it must ask for | packages it must not ask for | whether npm runs
run_step() {
  : >"$log"
  (cd "$work/co" && PATH="$work/bin:$PATH" ./scripts/install-deps.sh "$@") >/dev/null 2>&1
}
installed() { grep '^apt-get install' "$log" | tr ' ' '\n' | grep -qx -- "$1"; }

run_step --build
for p in "${build_pkgs[@]}"; do installed "$p" || { echo "FAIL --build does not install $p"; failed=1; }; done
for p in "${test_pkgs[@]}"; do installed "$p" && { echo "FAIL --build installs the test package $p"; failed=1; }; done
grep -q '^npm' "$log" && { echo "FAIL --build runs npm: $(grep '^npm' "$log")"; failed=1; }
echo "checked --build"

run_step
for p in "${build_pkgs[@]}" "${test_pkgs[@]}"; do installed "$p" || { echo "FAIL the full step does not install $p"; failed=1; }; done
grep -q '^npm ci' "$log" || { echo "FAIL the full step does not install the page tests' npm packages"; failed=1; }
echo "checked the full step"
exit $failed
