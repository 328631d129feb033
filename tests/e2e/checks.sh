# Shared by the end-to-end scripts that report one "ok"/"FAIL" line per
# check and a verdict at the end. Source it; it sets failures=0.
failures=0

check() {  # check <condition status> <text>
  if [ "$1" -eq 0 ]; then echo "ok   $2"; else echo "FAIL $2"; failures=$((failures + 1)); fi
}

check_no_toolkit_warnings() {  # check_no_toolkit_warnings <log files...>
  if grep -h -E "CRITICAL|GLib-GObject-WARNING|Gtk-WARNING" "$@"; then
    check 1 "no GTK or GLib criticals or warnings"
  else
    check 0 "no GTK or GLib criticals or warnings"
  fi
}

verdict() {  # prints the verdict; its status is the script's
  echo "$([ $failures -eq 0 ] && echo PASSED || echo FAILED): $failures failure(s)"
  [ $failures -eq 0 ]
}
