#!/usr/bin/env bash
# tests/support/isolated.sh --private-tmp: the test gets a /tmp of its own,
# yet a checkout or build that lives under the shared /tmp stays in view,
# reached through the working directory, an argument or the build's paths.
set -uo pipefail
isolated=$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/isolated.sh
"$isolated" --check || { echo "skipped: no private namespaces here"; exit 0; }
shared=$(mktemp -d /tmp/isolated-test.XXXXXX)
other=$(mktemp /tmp/isolated-other.XXXXXX)
trap 'rm -rf "$shared" "$other"' EXIT
mkdir -p "$shared/checkout/build" "$shared/elsewhere"
echo checkout >"$shared/checkout/README"
echo build >"$shared/checkout/build/CTestTestfile.cmake"
echo elsewhere >"$shared/elsewhere/file"
failed=0

# name ; working directory ; environment ; an argument ; command (bash -c, the argument as $1) ; what it prints
cases=(
  "the working directory;$shared/checkout/build;;;cat CTestTestfile.cmake ../README;build checkout"
  "an argument;/;;$shared/checkout/README;cat \"\$1\";checkout"
  "the source directory's variable;/;MERIVANE_SOURCE_DIR=$shared/elsewhere;;cat \$MERIVANE_SOURCE_DIR/file;elsewhere"
  "the rest of /tmp is private;$shared/checkout;;;test -e $other && echo seen || echo unseen;unseen"
  "what the test writes there stays there;$shared/checkout;;;echo new >$shared/checkout/written && cat written;new"
)
for c in "${cases[@]}"; do
  IFS=';' read -r name dir env arg command expect <<<"${c%;*}"
  expect=${c##*;}
  out=$(cd "$dir" && env ${env:+"$env"} "$isolated" --private-tmp bash -c "$command" _ ${arg:+"$arg"} 2>&1 | tr '\n' ' ')
  if [ "${out% }" != "$expect" ]; then
    echo "FAIL $name: printed \"${out% }\", not \"$expect\""
    failed=1
  else
    echo "ok   $name"
  fi
done
[ -f "$shared/checkout/written" ] || { echo "FAIL a file written in the kept checkout is not in the shared one"; failed=1; }
exit $failed
