#!/usr/bin/env bash
# Installs the Debian packages (scripts/packages.txt) that are missing, and the
# page tests' npm packages. Safe to run again: it does nothing when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
while read -r pkg; do
  [ -z "$pkg" ] && continue
  case "$pkg" in \#*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done < scripts/packages.txt

# Node.js may come from outside Debian (with its own npm); Debian's npm
# package conflicts with that, so only ask for them when the commands are missing.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Again when the lock file names packages the installed ones lack.
if [ -f tests/page/package.json ] && { [ ! -d tests/page/node_modules ] ||
  [ tests/page/package-lock.json -nt tests/page/node_modules/.package-lock.json ]; }; then
  (cd tests/page && npm ci --no-audit --no-fund)
fi
