// One automatic backup of a data directory, or one restore of a backup, as
// the application makes them; timed from outside by
// bench/encrypted_backup.sh. Not a test.
//
//   encrypted_backup_bench backup DATA_DIR FOLDER RECIPIENT
//   encrypted_backup_bench restore BACKUP KEY_FILE INTO_DIR WORK_DATA_DIR
#include <cstdio>
#include <ctime>
#include <string>

#include "backup/encrypted_backup.h"
#include "util/fs.h"

using namespace merivane;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "backup" && argc == 5) {
    auto recipient = age::parse_recipient(argv[4]);
    if (!recipient) return std::fprintf(stderr, "%s\n", recipient.error().text.c_str()), 2;
    auto made = backup::write_encrypted_backup(argv[2], argv[3], *recipient, "Bench", "0.0.0", std::time(nullptr));
    if (!made) return std::fprintf(stderr, "%s\n", made.error().text.c_str()), 1;
    std::printf("%s\n", made->file.c_str());
    return 0;
  }
  if (mode == "restore" && argc == 6) {
    auto key = read_file(argv[3]);
    if (!key) return std::fprintf(stderr, "%s\n", key.error().text.c_str()), 2;
    auto identities = age::parse_identity_file(*key);
    if (!identities) return std::fprintf(stderr, "%s\n", identities.error().text.c_str()), 2;
    const std::filesystem::path into = argv[4];
    auto checked = backup::check_encrypted_backup(argv[2], *identities, argv[5], &into);
    if (!checked) return std::fprintf(stderr, "%s\n", checked.error().text.c_str()), 1;
    return 0;
  }
  std::fprintf(stderr, "usage: encrypted_backup_bench backup DATA FOLDER RECIPIENT | restore FILE KEY INTO WORKDATA\n");
  return 2;
}
