#!/usr/bin/env bash
# Automatic backups against the standard pipeline on the same data in the
# same run: about 1 GB of practice data (a 600 MB SQLite database and 400 MB
# of files, part compressible, part not) backed up and restored by
# Merivane's code and by `tar -c | zstd -3 -T0 | age -r` and its reverse.
# Prints each one's seconds and peak RSS, and the throughput ratios.
# Merivane's backup includes its read-back proof (decrypt, decompress, every
# hash, the database's integrity check), and its restore the same checks;
# the pipeline does none of them.
#
#   bench/encrypted_backup.sh [build-dir]      (default: build)
#   MERIVANE_BENCH_DIR     scratch folder (default: a folder under build-dir)
#   MERIVANE_BENCH_ROUNDS  rounds, ours and the pipeline's alternating (default 3)
#   MERIVANE_BENCH_OTHER   a second encrypted_backup_bench (an older build) run
#                          in the same rounds, for a before/after comparison
#   MERIVANE_BENCH_KEEP=1  keeps the generated data for the next run
# On a shared machine, pin it (`taskset -c 0-2 bench/encrypted_backup.sh`)
# and read the spread of the rounds, not one of them.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target encrypted_backup_bench >/dev/null
bench="$build/encrypted_backup_bench"
other=${MERIVANE_BENCH_OTHER:-}
rounds=${MERIVANE_BENCH_ROUNDS:-3}
work=${MERIVANE_BENCH_DIR:-$build/bench-encrypted-backup}

if [[ ! -f "$work/data/.complete" ]]; then
  rm -rf "$work"
  mkdir -p "$work/data/uploads"
  echo "making about 1 GB of practice data in $work/data" >&2
  # 600 MB of database: rows of text notes (compressible) and attachments (not).
  sqlite3 "$work/data/practice.db" >/dev/null <<'SQL'
PRAGMA journal_mode=WAL;
CREATE TABLE notes(id INTEGER PRIMARY KEY, client INTEGER, body TEXT, attachment BLOB);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 150000)
INSERT INTO notes(client, body, attachment)
SELECT i % 400, printf('Session %d: the client spoke about %s and agreed to practise %s.', i,
                       substr('sleep work family anxiety grief', 1 + (i % 5) * 6, 6), hex(randomblob(600))),
       randomblob(2200)
FROM n;
SQL
  for i in $(seq 1 20); do head -c 10M /dev/urandom >"$work/data/uploads/scan-$i.pdf"; done
  for i in $(seq 1 20); do head -c 10M < <(yes "Letter $i to the practice's clients about the new opening hours.") >"$work/data/uploads/letter-$i.txt"; done
  age-keygen -o "$work/key.txt" 2>/dev/null
  touch "$work/data/.complete"
fi
du -sh --exclude=.complete "$work/data" >&2
recipient=$(age-keygen -y "$work/key.txt")

# seconds and peak RSS (kB) of one command, from GNU time
measure() {
  local out=$1
  shift
  /usr/bin/time -f '%e %M' -o "$out" "$@"
}

fresh() {
  rm -rf "$work/out" && mkdir -p "$work/out/backup" "$work/out/restored" "$work/out/scratch"
  sync
}

# One round of one side: backup then restore; "<backup s> <kB> <restore s> <kB>".
ours() {
  local exe=$1
  fresh
  measure "$work/b.t" "$exe" backup "$work/data" "$work/out/backup" "$recipient" >"$work/file"
  sync
  measure "$work/r.t" "$exe" restore "$(cat "$work/file")" "$work/key.txt" "$work/out/restored" "$work/out/scratch"
  echo "$(cat "$work/b.t") $(cat "$work/r.t") $(stat -c %s "$(cat "$work/file")")"
}
theirs() {
  fresh
  measure "$work/b.t" bash -c "tar -c -C '$work/data' --exclude=./.complete . | zstd -3 -T0 -q | age -r $recipient >'$work/out/backup/backup.age'"
  sync
  measure "$work/r.t" bash -c "age -d -i '$work/key.txt' '$work/out/backup/backup.age' | zstd -dc -q | tar -x -C '$work/out/restored'"
  echo "$(cat "$work/b.t") $(cat "$work/r.t") $(stat -c %s "$work/out/backup/backup.age")"
}

row() {  # name, its numbers, the pipeline's numbers
  local name=$1 ob obr orr orrr osz tb tbr tr trr tsz
  read -r ob obr orr orrr osz <<<"$2"
  read -r tb tbr tr trr tsz <<<"$3"
  printf '%-8s backup %6.2f s %6d kB  restore %6.2f s %6d kB  %11d bytes | pipeline backup %5.2f s restore %5.2f s %11d bytes | ratio backup %.2f restore %.2f\n' \
    "$name" "$ob" "$obr" "$orr" "$orrr" "$osz" "$tb" "$tr" "$tsz" "$(echo "$tb / $ob" | bc -l)" "$(echo "$tr / $orr" | bc -l)"
}

echo "peak RSS of the pipeline is its largest process's; ratio = pipeline seconds / Merivane seconds"
for round in $(seq 1 "$rounds"); do
  t=$(theirs)
  row "round $round" "$(ours "$bench")" "$t"
  if [[ -n "$other" ]]; then
    t=$(theirs)
    row "  other" "$(ours "$other")" "$t"
  fi
done
rm -rf "$work/out" "$work/b.t" "$work/r.t" "$work/file"
[[ "${MERIVANE_BENCH_KEEP:-}" == 1 ]] || rm -rf "$work"
