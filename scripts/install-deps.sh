#!/usr/bin/env bash
# Installs the Debian packages that are missing, and the page tests' npm
# packages. Safe to run again: it does nothing when all is there.
#
#   scripts/install-deps.sh            what building and every test need:
#                                      scripts/packages.txt, scripts/test-packages.txt,
#                                      Node.js and the page tests' npm packages
#   scripts/install-deps.sh --build    what building, a release and a .deb need
#                                      (scripts/packages.txt): nothing from npm
set -euo pipefail
cd "$(dirname "$0")/.."

lists=(scripts/packages.txt scripts/test-packages.txt)
for_tests=1
case "${1:-}" in
  --build) lists=(scripts/packages.txt); for_tests=0 ;;
  "") ;;
  *) echo "install-deps: unknown option $1 (--build or nothing)" >&2; exit 2 ;;
esac

missing=()
for list in "${lists[@]}"; do
  while read -r pkg; do
    [ -z "$pkg" ] && continue
    case "$pkg" in \#*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done <"$list"
done

# Node.js may come from outside Debian (with its own npm); Debian's npm
# package conflicts with that, so only ask for them when the commands are missing.
if [ "$for_tests" = 1 ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ "$for_tests" = 1 ] || exit 0
# Again when the lock file names packages the installed ones lack.
if [ -f tests/page/package.json ] && { [ ! -d tests/page/node_modules ] ||
  [ tests/page/package-lock.json -nt tests/page/node_modules/.package-lock.json ]; }; then
  (cd tests/page && npm ci --no-audit --no-fund)
fi
