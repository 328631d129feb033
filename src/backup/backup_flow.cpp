#include "backup/backup_flow.h"

#include <ctime>

#include "backup/archive.h"
#include "backup/backup_rules.h"
#include "backup/encrypted_backup.h"
#include "base/snapshots.h"
#include "base/app_paths.h"
#include "base/bundle_config.h"
#include "util/fs.h"
#include "util/home.h"
#include "util/fault.h"
#include "util/log.h"
#include "util/text_utf8.h"

namespace merivane::backup {

namespace {


fs::path start_folder() {
  auto home = home_dir();
  return home ? documents_folder(*home) : fs::path();
}

// A file to open for a restore, starting in the Documents folder: a
// backup, or the file that holds the recovery key.
PathChoice file_to_open(std::string title, std::string filter_name, std::vector<std::string> patterns) {
  PathChoice choice;
  choice.kind = PathChoice::Kind::OpenFile;
  choice.title = std::move(title);
  choice.start_folder = start_folder();
  choice.accept_label = "_Open";
  choice.filter_name = std::move(filter_name);
  choice.patterns = std::move(patterns);
  return choice;
}

PathChoice recovery_key_file_choice(std::string title) {
  return file_to_open(std::move(title), "Recovery key files", {"*.txt", "*.key", "*"});
}

constexpr const char* kNotAKey = "This is not a recovery key: it starts with AGE-SECRET-KEY-1.";

// The identities in a recovery key's file; its text is wiped once read. A
// key file is a few lines: anything large is not one.
Result<std::vector<age::Identity>> identities_in_key_file(const fs::path& file) {
  auto text = read_file(file);
  if (!text || text->size() >= 65536) {
    if (text) sodium_memzero(text->data(), text->size());
    return fail("That file is not a recovery key.");
  }
  auto ids = age::parse_identity_file(*text);
  sodium_memzero(text->data(), text->size());
  if (!ids) return fail(kNotAKey);
  return std::move(*ids);
}

// When a backup was made, as the restore question says it: "made today at
// 14:05"; nothing for a backup that does not say.
std::string made_words(std::string_view made_at) {
  auto made = time_from_made_at(made_at);
  return made ? " made " + time_words(*made, std::time(nullptr)) : std::string();
}

// The practice a backup holds, as the restore question names it.
std::string practice_words(const std::string& name) {
  return name.empty() ? std::string("a practice") : "“" + shorten_at_word(name, kPracticeNameLimit) + "”";
}

constexpr std::string_view kRestoreKeepsTheCurrentData =
    "The practice data Merivane uses now is replaced by it; nothing is deleted: a copy of the current data is kept "
    "among Merivane's snapshots. The dashboard closes its connection for a moment while this happens.";

// The data's turn, held by whoever does the work; the next one may start
// when the last copy goes.
std::optional<DataHold::Turn> claim(const BackupServices& s) {
  auto turn = s.data_hold.take_turn();
  if (!turn) s.notifier.show("A backup or restore is already under way; wait until it has finished.", kProductName);
  return turn;
}

std::string read_practice_name(const fs::path& data_dir) {
  return practice_name_from_config(read_file_or_empty(data_dir / "config.yaml").value_or(std::string()));
}

void run_backup(const BackupServices& s, fs::path data_dir, fs::path resource_dir, fs::path folder) {
  std::time_t now = std::time(nullptr);
  fs::path dest = folder / backup_file_name(read_practice_name(data_dir), now);
  for (int n = 2; file_exists(dest) && n < 100; ++n) {
    std::string name = backup_file_name(read_practice_name(data_dir), now);
    dest = folder / (name.substr(0, name.size() - 7) + " (" + std::to_string(n) + ").tar.gz");
  }
  // The server is stopped for the copy only: a copy of files it is not
  // writing is a consistent one. Without room for a copy beside the data,
  // the archive is written from the data itself with the server stopped.
  s.server.stop_server();
  std::optional<fs::path> copy;
  if (room_for_snapshot(data_dir)) {
    auto made = take_snapshot(data_dir, kForBackupLabel);
    if (made) copy = *made;
    else log_line(data_dir, "backup: " + made.error().text + "; writing from the data itself");
  }
  if (copy) s.server.launch_server(data_dir, resource_dir);
  // A killed backup's partial file goes first, wherever it was; this one's
  // is recorded so that a kill now leaves nothing behind for good.
  remove_unfinished_file(data_dir);
  if (auto noted = note_unfinished_file(data_dir, partial_backup_path(dest)); !noted)
    log_line(data_dir, "backup: " + noted.error().text);
  auto written = write_backup(copy ? *copy : data_dir, dest, app_version(), now);
  forget_unfinished_file(data_dir);
  if (copy) {
    remove_work_folder(*copy);
  } else {
    s.server.launch_server(data_dir, resource_dir);
  }
  if (!written) {
    log_line(data_dir, "backup failed: " + written.error().text);
    s.notifier.show(written.error().text + " Nothing was changed in the practice data.",
                       "Backup not made");
    return;
  }
  log_line(data_dir, "backup written to " + dest.string() + " (" + std::to_string(written->entries) + " entries, " +
                         std::to_string(written->bytes) + " bytes)");
  if (!written->left_out.empty()) log_line(data_dir, "backup: " + written->left_out);
  auto home = home_dir();
  const std::string where = home ? folder_words(dest.parent_path(), *home, documents_folder(*home))
                                 : "the folder “" + dest.parent_path().filename().string() + "”";
  s.notifier.show("The practice data is saved in " + where + " as “" + dest.filename().string() + "” (" +
                      std::to_string(written->entries - 1) + " files and folders, " + size_words(written->bytes) + "). The backup was read back and is whole." +
                      (written->left_out.empty() ? std::string() : " " + written->left_out),
                  "Backup made");
}

// Why the backup does not fit beside the data, in the user's words; nothing
// when it does (or the room is unknown: every write is checked anyway).
std::optional<std::string> restore_room_missing(const fs::path& data_dir, const BackupContents& contents) {
  auto room = disk_room(data_dir);
  if (!room) return std::nullopt;
  // Each entry costs at least a block of its own; the unpacked copy and the
  // one put in place.
  uint64_t unpacked = contents.bytes + contents.entries * 4096;
  uint64_t needed = 2 * unpacked + free_space_margin(room->total);
  if (room->available >= needed) return std::nullopt;
  auto mb = [](uint64_t bytes) { return std::to_string((bytes + 999'999) / 1'000'000) + " MB"; };
  return "There is not enough free space on the disk that holds the practice data to restore this backup: it needs " +
         mb(needed) + " and " + mb(room->available) + " are free; nothing was changed. Free some disk space and try again.";
}

// Sets the current data aside and puts an unpacked backup in its place,
// with the server stopped and kept off the data meanwhile; says how it went.
void put_back(const BackupServices& s, DataHold::Turn& turn, const fs::path& data_dir, const fs::path& resource_dir,
              const fs::path& archive, const fs::path& staging, const std::string& made_at) {
  // This install's own records stay as they are.
  for (const char* record : {"refused-version", "last_route"}) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(data_dir / record, ec)))
      fs::copy_file(data_dir / record, staging / record, fs::copy_options::overwrite_existing, ec);
  }
  turn.hold_data();
  s.server.stop_server();
  auto aside = set_aside_and_put_back(data_dir, staging, app_version());
  remove_work_folder(staging);
  turn.release_data();
  s.server.launch_server(data_dir, resource_dir);
  if (!aside) {
    log_line(data_dir, "restore failed: " + aside.error().text);
    s.notifier.show(aside.error().text + " The practice data is as it was.", "Backup not restored");
    return;
  }
  log_line(data_dir, "restored the backup " + archive.string() + "; the replaced data is in " + aside->string());
  // The folder by its name: where it is, Merivane's snapshots, is said
  // before the restore is asked for.
  auto home = home_dir();
  const std::string kept = folder_words(*aside, home ? *home : fs::path(), home ? documents_folder(*home) : fs::path());
  s.notifier.show("The practice data is now as in the backup" + made_words(made_at) +
                      ". The data it replaced is kept in " + kept + " among Merivane's snapshots.",
                  "Backup restored");
}

void run_restore(const BackupServices& s, DataHold::Turn& turn, fs::path data_dir, fs::path resource_dir,
                 fs::path archive, BackupContents contents) {
  auto tell_failed = [&](const std::string& why) {
    log_line(data_dir, "restore failed: " + why);
    s.notifier.show(why + " The practice data is as it was.", "Backup not restored");
  };
  // Before anything is written: the backup is unpacked beside the data,
  // then copied once more into place while the current data goes aside.
  if (auto short_of = restore_room_missing(data_dir, contents)) {
    log_line(data_dir, "restore refused: " + *short_of);
    s.notifier.show(*short_of, "Backup not restored");
    return;
  }
  auto staging = make_work_folder(data_dir, "restore");
  if (!staging) {
    tell_failed(staging.error().text);
    return;
  }
  if (auto st = unpack_backup(archive, *staging); !st) {
    remove_work_folder(*staging);
    tell_failed(st.error().text);
    return;
  }
  fault_point("restore:unpacked");
  put_back(s, turn, data_dir, resource_dir, archive, *staging, contents.made_at);
}

// Asks for the recovery key's file; the identities in it, nothing when
// cancelled, or why it is no key. Main thread.
Result<std::optional<std::vector<age::Identity>>> ask_recovery_key_file(const BackupServices& s) {
  auto file = s.shell.choose_path({}, recovery_key_file_choice("Restore Practice Data — Choose the Recovery Key"));
  if (!file) return std::optional<std::vector<age::Identity>>();
  auto ids = identities_in_key_file(*file);
  if (!ids)
    return fail("That file is not a recovery key: it holds a line starting with AGE-SECRET-KEY-1. The practice "
                "data is as it was.");
  return std::optional<std::vector<age::Identity>>(std::move(*ids));
}

PathChoice encrypted_backup_choice() {
  return file_to_open("Restore Practice Data — Choose a Backup", "Encrypted Merivane backups", {"*.age"});
}

// An encrypted backup is read whole, every check made, and unpacked beside
// the data before the question: what is asked about is what was proven.
void restore_encrypted(const BackupServices& s, DataHold::Turn turn, const fs::path& data_dir,
                       const fs::path& resource_dir, const fs::path& archive,
                       std::shared_ptr<std::vector<age::Identity>> identities) {
  auto tell_failed = [&](const std::string& why) {
    log_line(data_dir, "restore refused: " + why);
    s.notifier.show(why + " The practice data is as it was.", "Backup not restored");
  };
  if (!room_for_snapshot(data_dir)) {
    tell_failed("There is not enough free disk space to restore a backup beside the current data.");
    return;
  }
  auto staging = make_work_folder(data_dir, "restore");
  if (!staging) {
    tell_failed(staging.error().text);
    return;
  }
  auto facts = check_encrypted_backup(archive, *identities, data_dir, &*staging);
  identities.reset();
  if (!facts) {
    remove_work_folder(*staging);
    tell_failed(facts.error().text);
    return;
  }
  const fs::path unpacked = *staging;
  bool posted = s.shell.post([s, data_dir, resource_dir, archive, unpacked, f = *facts, turn] {
    Confirmation q;
    q.title = "Restore from Backup";
    const std::string who = practice_name_from_config(read_file_or_empty(unpacked / "config.yaml").value_or(""));
    q.text = "Restore the backup of " + practice_words(who) + made_words(f.made_at) + "?";
    q.detail = "It holds " + std::to_string(f.entries - 2) + " files and folders (" + size_words(f.bytes) +
               "), every one checked. " + std::string(kRestoreKeepsTheCurrentData);
    q.accept_label = "_Restore";
    if (!s.shell.confirm({}, q)) {
      remove_work_folder(unpacked);
      return;
    }
    auto started = s.threads.start_thread("the restore", [s, data_dir, resource_dir, archive, unpacked,
                                                          made_at = f.made_at, turn](std::stop_token) mutable {
      put_back(s, turn, data_dir, resource_dir, archive, unpacked, made_at);
    });
    if (!started) {
      remove_work_folder(unpacked);
      s.notifier.show("The restore could not be started: " + started.error().text, "Backup not restored");
    }
  });
  if (!posted) remove_work_folder(unpacked);
}

// Starts the check and restore of an encrypted backup on its own thread.
void start_encrypted_restore(const BackupServices& s, DataHold::Turn turn, const AppPaths& paths, const fs::path& archive,
                             std::vector<age::Identity> identities) {
  auto ids = std::make_shared<std::vector<age::Identity>>(std::move(identities));
  auto started = s.threads.start_thread(
      "the restore check", [s, turn, data_dir = paths.data_dir, resource_dir = paths.resource_dir, archive,
                            ids](std::stop_token) { restore_encrypted(s, turn, data_dir, resource_dir, archive, ids); });
  if (!started) s.notifier.show("The backup could not be read: " + started.error().text, "Backup not restored");
}

}  // namespace

void back_up_practice_data(const BackupServices& s) {
  const AppPaths& paths = s.paths;
  if (setup_needed(paths.data_dir)) {
    s.notifier.show("There is no practice data to back up yet: finish setting up Merivane first.",
                      kProductName);
    return;
  }
  auto turn = claim(s);
  if (!turn) return;
  PathChoice choice;
  choice.kind = PathChoice::Kind::SelectFolder;
  choice.title = "Back Up Practice Data — Choose a Folder";
  choice.start_folder = start_folder();
  choice.accept_label = "_Back Up Here";
  auto folder = s.shell.choose_path({}, choice);
  if (!folder) return;
  auto started = s.threads.start_thread("the backup", [s, data_dir = paths.data_dir, resource_dir = paths.resource_dir,
                                                 folder = *folder, turn = *turn](std::stop_token) {
    run_backup(s, data_dir, resource_dir, folder);
  });
  if (!started) {
    s.notifier.show("The backup could not be started: " + started.error().text, "Backup not made");
  }
}

void restore_from_backup(const BackupServices& s, const std::function<void(const fs::path&)>& ask_key) {
  const AppPaths& paths = s.paths;
  auto turn = claim(s);
  if (!turn) return;
  auto archive = s.shell.choose_path(
      {}, file_to_open("Restore Practice Data — Choose a Backup", "Merivane backups", {"*.age", "*.tar.gz"}));
  if (!archive) return;
  if (archive->extension() == ".age") {
    // The data's turn is taken again when the key comes.
    turn.reset();
    ask_key(*archive);
    return;
  }
  // Reading a large backup takes a while: off the main thread, then the
  // question back on it.
  auto started = s.threads.start_thread("the restore check", [s, data_dir = paths.data_dir,
                                                        resource_dir = paths.resource_dir,
                                                        archive = *archive, turn = *turn](std::stop_token) {
    auto contents = inspect_backup(archive);
    if (!contents) {
      log_line(data_dir, "restore refused: " + contents.error().text);
      s.notifier.show(contents.error().text + " The practice data is as it was.", "Backup not restored");
      return;
    }
    (void)s.shell.post([s, data_dir, resource_dir, archive, c = *contents, turn] {
      Confirmation q;
      q.title = "Restore from Backup";
      q.text = "Restore the backup of " + practice_words(c.practice_name) + made_words(c.made_at) + "?";
      q.detail = "It holds " + std::to_string(c.entries - 1) + " files and folders (" + size_words(c.bytes) + "). " +
                 std::string(kRestoreKeepsTheCurrentData);
      q.accept_label = "_Restore";
      if (!s.shell.confirm({}, q)) return;
      auto started = s.threads.start_thread("the restore", [s, data_dir, resource_dir, archive, c,
                                                            turn](std::stop_token) mutable {
        run_restore(s, turn, data_dir, resource_dir, archive, c);
      });
      if (!started) s.notifier.show("The restore could not be started: " + started.error().text, "Backup not restored");
    });
  });
  if (!started) {
    s.notifier.show("The backup could not be read: " + started.error().text, "Backup not restored");
  }
}

Result<bool> restore_with_recovery_key(const BackupServices& s, std::string recovery_key, const fs::path& chosen) {
  auto parsed = age::parse_identity_file(recovery_key);
  sodium_memzero(recovery_key.data(), recovery_key.size());
  if (!parsed) return fail(kNotAKey);
  auto turn = claim(s);
  if (!turn) return false;
  auto archive = chosen.empty() ? s.shell.choose_path({}, encrypted_backup_choice()) : std::optional(chosen);
  if (!archive) return false;
  start_encrypted_restore(s, *turn, s.paths, *archive, std::move(*parsed));
  return true;
}

Result<bool> restore_with_key_file(const BackupServices& s, const fs::path& chosen) {
  auto turn = claim(s);
  if (!turn) return false;
  auto archive = chosen.empty() ? s.shell.choose_path({}, encrypted_backup_choice()) : std::optional(chosen);
  if (!archive) return false;
  auto identities = ask_recovery_key_file(s);
  if (!identities) return fail(identities.error());
  if (!*identities) return false;
  start_encrypted_restore(s, *turn, s.paths, *archive, std::move(**identities));
  return true;
}

namespace {

// The first run's own data (an example config.yaml, empty databases) is set
// aside; the environment it built stays, as it is no practice data.
Result<std::string> restore_first_practice(const BackupServices& s, DataHold::Turn& turn, const fs::path& data_dir,
                                           const fs::path& resource_dir, const fs::path& file,
                                           std::string recovery_key, const std::string& key_file) {
  struct Wipe {
    std::string& text;
    ~Wipe() { sodium_memzero(text.data(), text.size()); }
  } wipe{recovery_key};
  if (!setup_needed(data_dir))
    return fail("This computer has a practice already: use Restore from backup… in the Merivane menu instead.");
  if (!fs::is_directory(data_dir / "venv"))
    return fail("Wait until Merivane has finished preparing, then restore the backup.");
  if (!room_for_snapshot(data_dir))
    return fail("There is not enough free disk space to restore this backup. The practice data is as it was.");
  const bool encrypted = file.extension() == ".age";
  std::vector<age::Identity> identities;
  if (encrypted && trim_unicode_space(recovery_key).empty() && !key_file.empty()) {
    auto ids = identities_in_key_file(key_file);
    if (!ids) return fail(ids.error());
    identities = std::move(*ids);
  } else if (encrypted) {
    auto ids = age::parse_identity_file(recovery_key);
    if (!ids) return fail(kNotAKey);
    identities = std::move(*ids);
  }
  auto staging = make_work_folder(data_dir, "restore");
  if (!staging) return fail(staging.error());
  std::string made_at;
  if (encrypted) {
    auto facts = check_encrypted_backup(file, identities, data_dir, &*staging);
    if (!facts) {
      remove_work_folder(*staging);
      return fail(facts.error().text + " Nothing was changed.");
    }
    made_at = facts->made_at;
  } else {
    auto contents = inspect_backup(file);
    Status unpacked = contents ? unpack_backup(file, *staging) : Status(fail(contents.error()));
    if (!unpacked) {
      remove_work_folder(*staging);
      return fail(unpacked.error().text + " Nothing was changed.");
    }
    made_at = contents->made_at;
  }
  turn.hold_data();
  auto aside = set_aside_and_put_back(data_dir, *staging, app_version());
  remove_work_folder(*staging);
  Status marked = aside ? atomic_write(data_dir / "setup_complete", "1") : Status(fail(aside.error()));
  turn.release_data();
  if (!marked) return fail(marked.error());
  log_line(data_dir, "restored the practice from " + file.string() + " at its first launch");
  // The person asked for their practice: its dashboard comes forward.
  s.server.launch_server_and_show(data_dir, resource_dir);
  return made_at;
}

PathChoice backup_file_choice() {
  return file_to_open("Restore a Practice — Choose a Backup", "Merivane backups", {"*.age", "*.tar.gz"});
}

}  // namespace

void register_first_launch_restore_commands(Commands& commands, const BackupServices& services, AppFlags& flags,
                                            SetupWindow& window) {
  commands.add_for(kSetupLabel, "choose_practice_backup", {}, [s = services](const CommandArgs&) -> Result<Json> {
    auto file = s.shell.choose_path(kSetupLabel, backup_file_choice());
    if (!file) return Json{{"file", nullptr}};
    return Json{{"file", file->string()}, {"name", file->filename().string()}, {"encrypted", file->extension() == ".age"}};
  });
  commands.add_for(kSetupLabel, "choose_recovery_key_file", {}, [s = services](const CommandArgs&) -> Result<Json> {
    auto file = s.shell.choose_path(kSetupLabel, recovery_key_file_choice("Restore a Practice — Choose the Recovery Key"));
    if (!file) return Json{{"file", nullptr}};
    return Json{{"file", file->string()}, {"name", file->filename().string()}};
  });
  commands.add_for(
      kSetupLabel, "restore_practice",
      {{"file", ArgType::Text}, {"recoveryKey", ArgType::Text}, {"keyFile", ArgType::Text}},
      [s = services, &flags, &window](const CommandArgs& args) -> Result<Json> {
        const fs::path file = args.text("file");
        if (!file.is_absolute()) return fail("Choose the backup to restore first.");
        auto turn = s.data_hold.take_turn();
        if (!turn) return fail("A backup or restore is already under way; wait until it has finished.");
        auto started = s.threads.start_thread(
            "the first restore", [s, &flags, &window, turn = *turn, data_dir = s.paths.data_dir,
                                  resource_dir = s.paths.resource_dir, file, key = args.text("recoveryKey"),
                                  key_file = args.text("keyFile")](std::stop_token) mutable {
              auto made = restore_first_practice(s, turn, data_dir, resource_dir, file, key, key_file);
              if (!made) {
                log_line(data_dir, "first-launch restore refused: " + made.error().text);
                window.emit("practice-restore", Json{{"error", made.error().text}});
                return;
              }
              // The dashboards take over from the setup window.
              flags.setup_window_wanted = false;
              window.emit("practice-restore", Json{{"restored", true}, {"madeAt", *made}});
            });
        if (!started) return fail("The restore could not be started: " + started.error().text);
        return Json{{"started", true}};
      });
}

}  // namespace merivane::backup
