// Times a snapshot, a backup and a put-back of a practice data directory of
// a given size (200 MB unless told): a database-like file, uploads of many
// sizes, and an environment that is left out. Not a test: it prints times.
//
//   backup_bench [MB] [scratch folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backup/archive.h"
#include "base/snapshots.h"

namespace fs = std::filesystem;
using namespace merivane::backup;

namespace {

// Writes exactly `bytes` bytes by refilling one 64 KiB chunk and trimming the last write: 100000
// bytes go out as 65536 and then 34464. Zero bytes leave an empty file.
void write_random(const fs::path& path, size_t bytes, std::mt19937_64& rng) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 16, '\0');
  // Half random, half text-like: a practice's files compress somewhat.
  for (size_t done = 0; done < bytes; done += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      uint64_t v = rng();
      // Every second 4 KiB block of the chunk is text: i = 0 to 4095 stays random, 4096 to 8191
      // repeats the phrase. The constant spells it in memory order on a little-endian machine.
      if ((i / 4096) % 2) v = 0x2065746f6e20796dULL;  // "my note "
      std::memcpy(chunk.data() + i, &v, 8);
    }
    out.write(chunk.data(), std::streamsize(std::min(chunk.size(), bytes - done)));
  }
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number gives 0: an empty database file and no uploads.
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  fs::path scratch = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "merivane-backup-bench";
  // Deletes everything in the scratch folder, including one named on the command line, and a
  // successful run deletes it again at the end.
  fs::remove_all(scratch);
  fs::path data = scratch / "data", out = scratch / "out";
  fs::create_directories(data / "uploads");
  fs::create_directories(data / "venv" / "lib");
  fs::create_directories(out);
  // The fixed seed gives runs of the same size the same bytes, so their times can be compared.
  std::mt19937_64 rng(42);
  size_t total = mb << 20, db = total / 2;
  write_random(data / "practice.db", db, rng);
  size_t left = total - db;
  for (int i = 0; left > 0; ++i) {
    // Sizes cycle from 64 KiB to 2 MiB, doubling over six files, and the last file takes what is
    // left. With 200 MB, the uploads' 100 MB make 155 files, the last 640 KiB.
    size_t size = std::min<size_t>(left, size_t(64 << 10) << (i % 6));
    write_random(data / "uploads" / ("file" + std::to_string(i)), size, rng);
    left -= size;
  }
  write_random(data / "venv" / "lib" / "big", 50 << 20, rng);  // left out of every copy
  // Each temporary stream closes at the end of its statement, so both files are written out before
  // the snapshot.
  std::ofstream(data / "config.yaml") << "practitioner:\n  business_name: \"Bench Practice\"\n";
  std::ofstream(data / "setup_complete") << "1";
  std::printf("practice data: %zu MB (plus a 50 MB environment that is left out)\n", mb);

  auto t = std::chrono::steady_clock::now();
  auto snap = take_snapshot(data, "bench");
  if (!snap) return std::fprintf(stderr, "%s\n", snap.error().text.c_str()), 1;
  std::printf("snapshot:           %.2f s\n", seconds_since(t));

  t = std::chrono::steady_clock::now();
  fs::path archive = out / backup_file_name("Bench Practice", std::time(nullptr));
  auto written = write_backup(*snap, archive, "bench", std::time(nullptr));
  if (!written) return std::fprintf(stderr, "%s\n", written.error().text.c_str()), 1;
  std::printf("backup (written and read back): %.2f s, %.1f MB archive\n", seconds_since(t),
              double(fs::file_size(archive)) / (1 << 20));

  t = std::chrono::steady_clock::now();
  auto work = make_work_folder(data, "restore");
  // The short circuit keeps a failed work folder from being dereferenced.
  if (!work || !unpack_backup(archive, *work)) return std::fprintf(stderr, "unpack failed\n"), 1;
  std::printf("restore: check and unpack: %.2f s\n", seconds_since(t));
  t = std::chrono::steady_clock::now();
  auto aside = set_aside_and_put_back(data, *work, "bench");
  if (!aside) return std::fprintf(stderr, "%s\n", aside.error().text.c_str()), 1;
  // Removed before the time is printed, so the clean-up counts in the last figure.
  remove_work_folder(*work);
  std::printf("restore: set aside and put back: %.2f s\n", seconds_since(t));
  fs::remove_all(scratch);
  return 0;
}
