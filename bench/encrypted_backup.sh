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
#   MERIVANE_BENCH_DIR  scratch folder (default: a folder under build-dir)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target encrypted_backup_bench >/dev/null
bench="$build/encrypted_backup_bench"
work=${MERIVANE_BENCH_DIR:-$build/bench-encrypted-backup}
rm -rf "$work"
mkdir -p "$work/data/uploads" "$work/ours" "$work/theirs" "$work/restored-ours" "$work/restored-theirs" "$work/scratch"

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
du -sh "$work/data" >&2

age-keygen -o "$work/key.txt" 2>/dev/null
recipient=$(age-keygen -y "$work/key.txt")

# seconds and peak RSS (kB) of one command, from GNU time
measure() {
  local out=$1
  shift
  /usr/bin/time -f '%e %M' -o "$out" "$@"
}

sync
measure "$work/ours-backup.t" "$bench" backup "$work/data" "$work/ours" "$recipient" >"$work/ours-file"
measure "$work/theirs-backup.t" bash -c "tar -c -C '$work/data' . | zstd -3 -T0 -q | age -r $recipient >'$work/theirs/backup.age'"
sync
measure "$work/ours-restore.t" "$bench" restore "$(cat "$work/ours-file")" "$work/key.txt" "$work/restored-ours" "$work/scratch"
measure "$work/theirs-restore.t" bash -c "age -d -i '$work/key.txt' '$work/theirs/backup.age' | zstd -dc -q | tar -x -C '$work/restored-theirs'"

read -r ob obr <"$work/ours-backup.t"
read -r tb tbr <"$work/theirs-backup.t"
read -r orr orrr <"$work/ours-restore.t"
read -r tr trr <"$work/theirs-restore.t"
echo "sizes: ours $(stat -c %s "$(cat "$work/ours-file")") bytes, pipeline $(stat -c %s "$work/theirs/backup.age") bytes"
printf 'backup:  Merivane %6.2f s, peak RSS %6d kB | pipeline %6.2f s, peak RSS %6d kB (largest of its processes) | throughput ratio %.2f\n' \
  "$ob" "$obr" "$tb" "$tbr" "$(echo "$tb / $ob" | bc -l)"
printf 'restore: Merivane %6.2f s, peak RSS %6d kB | pipeline %6.2f s, peak RSS %6d kB (largest of its processes) | throughput ratio %.2f\n' \
  "$orr" "$orrr" "$tr" "$trr" "$(echo "$tr / $orr" | bc -l)"
rm -rf "$work"
