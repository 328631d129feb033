#!/usr/bin/env bash
# scripts/check-includes.sh on the real sources (they pass) and on small
# trees holding one break each: each must fail the check and be named, while
# the same tree without the break passes.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
check=$root/scripts/check-includes.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# name | file to append to (under src/) | line appended | text the report must hold
cases=(
  'utilities reach up|util/fs.cpp|#include "app/app.h"|the utilities layer includes "app/app.h"'
  'a part reaches the GTK backend|dashboard/windows.cpp|#include "platform/gtk/gtk_shell_impl.h"|the parts layer includes'
  'a part reaches another part|notices/deep_link.cpp|#include "setup/config_writer.h"|notices/ includes "setup/config_writer.h" from setup/; the folders of the parts layer stay apart'
  'shared rules reach the backend beside them|platform/shell.cpp|#include "gtk/gtk_shell_impl.h"|the platform layer includes "gtk/gtk_shell_impl.h" from the gtk layer'
  'a part reaches the backend by a relative path|dashboard/windows.cpp|#include "../platform/gtk/gtk_shell_impl.h"|the parts layer includes "../platform/gtk/gtk_shell_impl.h" from the gtk layer'
  'a part reaches another part by a relative path|notices/deep_link.cpp|#include "./../setup/config_writer.h"|notices/ includes "./../setup/config_writer.h" from setup/'
  'a detour out of src/ and back|update/flow.cpp|#include "../../src/platform/gtk/glib_handles.h"|the parts layer includes "../../src/platform/gtk/glib_handles.h" from the gtk layer'
  'a part reaches the application|update/flow.cpp|#include "app/app.h"|the parts layer includes "app/app.h" from the app layer'
  'the common floor reaches a part|base/services.cpp|#include "dashboard/dashboard.h"|the base layer includes "dashboard/dashboard.h" from the parts layer'
  'the platform layer reaches a part|platform/net_posix.cpp|#include "dashboard/dashboard.h"|the platform layer includes "dashboard/dashboard.h" from the parts layer'
  'the product reaches the tests'"'"' doubles|app/app.cpp|#include "../../tests/support/headless_shell.h"|includes "../../tests/support/headless_shell.h" from outside src/'
  'backend reaches the entry point|platform/gtk/gtk_loop.cpp|#include "main.cpp"|the gtk layer includes "main.cpp"'
  'toolkit in an application header|app/app.h|#include <webkit2/webkit2.h>|a header outside platform/gtk/ includes a toolkit header'
  'toolkit in a platform header|platform/shell.h|#  include <glib.h>|a header outside platform/gtk/ includes a toolkit header'
  'folder on no line|reports/summary.cpp|int x;|src/reports/summary.cpp: its folder is on no line'
)

if ! out=$("$check" "$root/src" 2>&1); then
  echo "FAIL the sources as they are: $out"
  failed=1
fi

for c in "${cases[@]}"; do
  IFS='|' read -r name file line expect <<<"$c"
  rm -rf "$work/src"
  mkdir -p "$(dirname "$work/src/$file")"
  printf '#include "util/result.h"\n' >"$work/src/$file"
  if [ "${file%%/*}" != reports ] && ! out=$("$check" "$work/src" 2>&1); then
    echo "FAIL $name: the tree without the break fails: $out"
    failed=1
  fi
  printf '%s\n' "$line" >>"$work/src/$file"
  if out=$("$check" "$work/src" 2>&1); then
    echo "FAIL $name: the check passed"
    failed=1
  elif [[ $out != *"$expect"* ]]; then
    echo "FAIL $name: the report does not say \"$expect\": $out"
    failed=1
  else
    echo "ok   $name"
  fi
done
exit $failed
