#!/usr/bin/env bash
# Every file of the checkout that a script names through its root (a path
# after the variable root, in a script whose root is the checkout) is there: a missing
# one is skipped in silence by a check such as [ -s "$supp" ], and the stage
# then runs without what it was meant to have.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
failed=0
checkout_root='root=$(cd "$(dirname "${BASH_SOURCE[0]}")/'
while IFS= read -r -d '' script; do
  grep -qF "$checkout_root" "$script" || continue
  while IFS= read -r named; do
    path=${named#\$root/}
    if [ ! -e "$root/$path" ]; then
      echo "FAIL ${script#"$root"/} names $path, which is not in the checkout"
      failed=1
    fi
  done < <(grep -oE '\$root/[A-Za-z0-9_./-]+' "$script" | sort -u)
done < <(find "$root/scripts" "$root/tests" -name '*.sh' -not -path '*/node_modules/*' -print0)
[ "$failed" = 0 ] && echo "ok   every file the scripts name is in the checkout"
exit $failed
