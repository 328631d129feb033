# shellcheck shell=bash
# Shared pieces of the start-up benchmarks, sourced by bench/startup.sh after
# it has set $work (a scratch folder) and turned on `set -euo pipefail`.
#
# Every measured program runs with its user folders under a folder of its
# own, so that a run never sees another run's caches or settings, and with
# MERIVANE_BENCH_MARK=1, so that it prints `page load finished: <label> <ms>`
# (ms since exec) on stderr when a page has loaded.

port_open() { python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(1); sys.exit(0 if s.connect_ex(("127.0.0.1", 9222)) == 0 else 1)'; }

wait_port() {
  for _ in $(seq 1 400); do port_open && return 0; sleep 0.05; done
  echo "the dashboard server did not listen" >&2
  exit 1
}

wait_port_closed() {
  for _ in $(seq 1 200); do port_open || return 0; sleep 0.05; done
  echo "port 9222 stayed open after a run" >&2
  exit 1
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

# The processes of the run under way and the dashboard server's process
# groups seen in it, so that cleanup can end them by id if a run fails.
run_pid=""
seen_server_groups=""

# run_env <dir> <command...>: the command with its user folders under <dir>.
run_env() {
  local dir=$1
  shift
  env HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache" XDG_CONFIG_HOME="$dir/config" \
    XDG_RUNTIME_DIR="$dir/run" NO_AT_BRIDGE=1 MERIVANE_BENCH_MARK=1 "$@"
}

# start_in <dir> <command...>: starts the command in the background under
# <dir>, its stderr in <dir>/err.log; sets $run_pid.
start_in() {
  local dir=$1
  shift
  rm -rf "$dir/run"
  mkdir -p -m 700 "$dir/run"
  # env replaces itself with the command, so $! is the measured process.
  env HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache" XDG_CONFIG_HOME="$dir/config" \
    XDG_RUNTIME_DIR="$dir/run" NO_AT_BRIDGE=1 MERIVANE_BENCH_MARK=1 "$@" >"$dir/out.log" 2>"$dir/err.log" &
  run_pid=$!
}

# marks <dir> <label pattern>: how many different labels matching the
# extended regular expression have printed a load-finished line so far.
marks() {
  { grep -Eo "page load finished: ($2) " "$1/err.log" || true; } | sort -u | wc -l
}

# wait_marks <dir> <label pattern> <count> [seconds (default 30)]: waits until
# <count> different labels have finished loading a page; fails when the
# process ends or the time is up first.
wait_marks() {
  local dir=$1 pattern=$2 count=$3 limit=${4:-30}
  local tries=$((limit * 40))
  for _ in $(seq 1 "$tries"); do
    [ "$(marks "$dir" "$pattern")" -ge "$count" ] && return 0
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.025
  done
  return 1
}

# mark_ms <dir> <label pattern>: the milliseconds of the first matching
# load-finished line.
mark_ms() {
  local line
  line=$(grep -Em1 "page load finished: ($2) " "$1/err.log")
  echo "${line##* }"
}

# keep_marks <dir> <marks file>: appends the run's start marks
# (`start mark: <step> <ms>` lines, the first of each step) to the file as
# "<run>|<step>|<ms>", the run numbered by the lines already there.
keep_marks() {
  local run
  run=$({ cut -d'|' -f1 "$2" 2>/dev/null || true; } | sort -un | tail -n1)
  run=$((${run:-0} + 1))
  { grep -a 'start mark: ' "$1/err.log" || true; } | sed 's/.*start mark: //' |
    awk -v run="$run" '{ms = $NF; $NF = ""; sub(/ $/, ""); if (!($0 in seen)) {seen[$0] = 1; print run "|" $0 "|" ms}}' >>"$2"
}

# step_table <application marks file> <floor marks file>: per step, in the
# application's order, the median time since exec over the runs, the step's
# own share (from the step before it) and the floor's median at the same
# step, where the floor has one.
step_table() {
  awk -F'|' '
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      if (n == 0) return ""
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    FNR == 1 { file++ }
    file == 1 { if (!($2 in app)) order[++steps] = $2; app[$2] = app[$2] " " $3 }
    file == 2 { floor[$2] = floor[$2] " " $3 }
    END {
      printf "  %-42s %12s %10s %12s\n", "step (ms since exec, median)", "application", "step", "floor"
      prev = 0
      for (i = 1; i <= steps; i++) {
        s = order[i]; m = median(app[s])
        f = (s in floor) ? sprintf("%12.1f", median(floor[s])) : sprintf("%12s", "-")
        printf "  %-42s %12.1f %+10.1f %s\n", s, m, m - prev, f
        prev = m
      }
    }' "$1" "$2"
}

# fail_run <dir> <what>: reports a failed run with the program's stderr.
fail_run() {
  echo "$2; stderr of the run:" >&2
  grep -v '^dbus-daemon' "$1/err.log" >&2 || true
  exit 1
}

# tree_snapshot <pid>: the process and all its descendants, as lines
# "<pid> <program name>", leaving out processes that have ended (zombies
# hold no memory) and the dashboard server and everything in
# its process group: the server belongs to the back end, not to the shell
# (the application starts it as the leader of a group of its own; for the
# floor the script starts it, outside the tree). Also notes each server group
# seen in $seen_server_groups.
tree_snapshot() {
  local out
  out=$(ps -e -o pid=,ppid=,pgid=,stat=,args= | awk -v root="$1" '
    {
      pid = $1; parent[pid] = $2; group[pid] = $3; zombie[pid] = $4 ~ /^Z/
      kids[$2] = kids[$2] " " pid
      name = $5; sub(/.*\//, "", name); prog[pid] = name
      server[pid] = index($0, "combined_dashboard.py") > 0
    }
    END {
      if (!(root in parent)) exit
      n = 1; queue[1] = root
      for (i = 1; i <= n; i++) {
        p = queue[i]
        if (server[p] && p != root) { skip[group[p]] = 1; continue }
        keep[p] = 1
        m = split(kids[p], c, " ")
        for (j = 1; j <= m; j++) queue[++n] = c[j]
      }
      for (g in skip) if (g != group[root]) print "server", g
      for (p in keep)
        if (!zombie[p] && (!(group[p] in skip) || group[p] == group[root])) print p, prog[p]
    }')
  local g
  for g in $(awk '$1 == "server" {print $2}' <<<"$out"); do
    case " $seen_server_groups " in *" $g "*) ;; *) seen_server_groups="$seen_server_groups $g" ;; esac
  done
  awk '$1 != "server"' <<<"$out"
}

# tree_rss <snapshot file>: the sum of VmRSS (kB) over the snapshot's
# processes that are still alive.
tree_rss() {
  local p files=()
  for p in $(cut -d' ' -f1 "$1"); do files+=("/proc/$p/status"); done
  [ ${#files[@]} -gt 0 ] || { echo 0; return; }
  cat "${files[@]}" 2>/dev/null | awk '/^VmRSS:/ {s += $2} END {print s + 0}' || true
}

# tree_names <snapshot file>: the snapshot's programs, counted, e.g.
# "merivane WebKitNetworkProcess WebKitWebProcess×2".
tree_names() {
  cut -d' ' -f2- "$1" | sort | uniq -c | awk '{printf "%s%s%s", (NR > 1 ? " " : ""), $2, ($1 > 1 ? "×" $1 : "")} END {print ""}'
}

# measure_now <pid> <snapshot file>: at this moment, the process's peak RSS
# and the total RSS of it and its descendants (kB): prints "<peak> <total>".
measure_now() {
  local hwm
  tree_snapshot "$1" >"$2"
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0)
  echo "${hwm:-0} $(tree_rss "$2")"
}

# alive_pid <pid>: the process exists and is not a zombie waiting for a
# parent that does not reap.
alive_pid() {
  local state
  state=$(awk '{sub(/.*\) /, ""); print $1}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# stop_run: ends the run under way, then waits for the processes of its tree
# to go (its web processes end with it) and kills those that linger.
stop_run() {
  local snap="$work/stop.snap" p
  [ -n "$run_pid" ] || return 0
  tree_snapshot "$run_pid" >"$snap" || true
  kill -TERM "$run_pid" 2>/dev/null || true
  for _ in $(seq 1 200); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  run_pid=""
  [ -s "$snap" ] || return 0
  for _ in $(seq 1 60); do
    local alive=0
    for p in $(cut -d' ' -f1 "$snap"); do alive_pid "$p" && alive=1; done
    [ "$alive" = 0 ] && return 0
    sleep 0.05
  done
  for p in $(cut -d' ' -f1 "$snap"); do kill -KILL "$p" 2>/dev/null || true; done
}

# end_server_groups: ends the server groups seen in the application's trees
# (only after a failure: on a normal quit the application ends its server).
end_server_groups() {
  local g
  for g in $seen_server_groups; do kill -KILL -- "-$g" 2>/dev/null || true; done
  seen_server_groups=""
}
