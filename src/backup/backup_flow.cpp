#include "backup/backup_flow.h"

#include <atomic>
#include <ctime>

#include "backup/archive.h"
#include "backup/encrypted_backup.h"
#include "base/snapshots.h"
#include "base/app_paths.h"
#include "base/bundle_config.h"
#include "util/fs.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text_utf8.h"

namespace merivane::backup {

namespace {

std::atomic<bool> running{false};

// Held by the thread that does the work; lets the next one start.
struct RunningFlag {
  ~RunningFlag() { running = false; }
};


fs::path start_folder() {
  auto home = home_dir();
  return home ? documents_folder(*home) : fs::path();
}

std::string megabytes(uint64_t bytes) {
  uint64_t tenths = (bytes * 10 + (1 << 19)) >> 20;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

bool claim(const BackupServices& s) {
  bool expected = false;
  if (running.compare_exchange_strong(expected, true)) return true;
  s.notifier.show("A backup or restore is already under way; wait until it has finished.", kProductName);
  return false;
}

std::string read_practice_name(const fs::path& data_dir) {
  return practice_name_from_config(read_file_or_empty(data_dir / "config.yaml").value_or(std::string()));
}

void run_backup(const BackupServices& s, fs::path data_dir, fs::path resource_dir, fs::path folder) {
  RunningFlag flag;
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
  auto written = write_backup(copy ? *copy : data_dir, dest, app_version(), now);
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
  s.notifier.show(
                    "The practice data is saved in " + dest.string() + " (" + std::to_string(written->entries - 1) +
                        " files and folders, " + megabytes(written->bytes) + "). The backup was read back and is whole.",
                    "Backup made");
}

// Sets the current data aside and puts the unpacked backup in its place,
// with the server stopped meanwhile; says how it went.
void put_back(const BackupServices& s, const fs::path& data_dir, const fs::path& resource_dir, const fs::path& archive,
              const fs::path& staging, const std::string& made_at) {
  s.server.stop_server();
  auto aside = set_aside_and_put_back(data_dir, staging, app_version());
  remove_work_folder(staging);
  s.server.launch_server(data_dir, resource_dir);
  if (!aside) {
    log_line(data_dir, "restore failed: " + aside.error().text);
    s.notifier.show(aside.error().text + " The practice data is as it was.", "Backup not restored");
    return;
  }
  log_line(data_dir, "restored the backup " + archive.string() + "; the replaced data is in " + aside->string());
  s.notifier.show("The practice data is now as in the backup" + (made_at.empty() ? std::string() : " of " + made_at) +
                      ". The data it replaced is kept in " + aside->string() + ".",
                  "Backup restored");
}

void run_restore(const BackupServices& s, fs::path data_dir, fs::path resource_dir, fs::path archive, BackupContents contents) {
  RunningFlag flag;
  auto tell_failed = [&](const std::string& why) {
    log_line(data_dir, "restore failed: " + why);
    s.notifier.show(why + " The practice data is as it was.", "Backup not restored");
  };
  if (!room_for_snapshot(data_dir)) {
    // The backup is unpacked beside the data and copied into place once.
    tell_failed("There is not enough free disk space to restore a backup beside the current data.");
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
  put_back(s, data_dir, resource_dir, archive, *staging, contents.made_at);
}

// Asks for the recovery key's file; the identities in it, or nothing when
// cancelled or not a key (said then). Main thread.
std::optional<std::vector<age::Identity>> ask_recovery_key(const BackupServices& s) {
  PathChoice choice;
  choice.kind = PathChoice::Kind::OpenFile;
  choice.title = "Restore Practice Data — Choose the Recovery Key";
  choice.start_folder = start_folder();
  choice.accept_label = "_Open";
  choice.filter_name = "Recovery key files";
  choice.patterns = {"*.txt", "*.key", "*"};
  auto file = s.shell.choose_path({}, choice);
  if (!file) return std::nullopt;
  auto text = read_file(*file);
  // A key file is a few lines; anything large is not one.
  std::optional<std::vector<age::Identity>> out;
  if (text && text->size() < 65536) {
    if (auto ids = age::parse_identity_file(*text)) out = std::move(*ids);
  }
  if (text) sodium_memzero(text->data(), text->size());
  if (!out)
    s.notifier.show("That file is not a recovery key: it holds a line starting with AGE-SECRET-KEY-1. The practice "
                    "data is as it was.",
                    "Backup not restored");
  return out;
}

// An encrypted backup is read whole, every check made, and unpacked beside
// the data before the question: what is asked about is what was proven.
void restore_encrypted(const BackupServices& s, const fs::path& data_dir, const fs::path& resource_dir,
                       const fs::path& archive, std::shared_ptr<std::vector<age::Identity>> identities) {
  auto tell_failed = [&](const std::string& why) {
    running = false;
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
  bool posted = s.shell.post([s, data_dir, resource_dir, archive, unpacked, f = *facts] {
    Confirmation q;
    q.title = "Restore from Backup";
    const std::string who = practice_name_from_config(read_file_or_empty(unpacked / "config.yaml").value_or(""));
    q.text = "Restore the backup of " + (who.empty() ? std::string("a practice") : "“" + who + "”") + " made on " +
             f.made_at + "?";
    q.detail = "It holds " + std::to_string(f.entries - 2) + " files and folders (" + megabytes(f.bytes) +
               "), every one checked. The practice data Merivane uses now is replaced by it; nothing is deleted: "
               "the current data is kept in " + (data_dir / kSnapshotsDir).string() + " in a folder named “…-set-aside-" +
               app_version() + "”. The dashboard closes its connection for a moment while this happens.";
    q.accept_label = "_Restore";
    if (!s.shell.confirm({}, q)) {
      remove_work_folder(unpacked);
      running = false;
      return;
    }
    auto started = s.threads.start_thread("the restore", [s, data_dir, resource_dir, archive, unpacked,
                                                          made_at = f.made_at](std::stop_token) {
      RunningFlag flag;
      put_back(s, data_dir, resource_dir, archive, unpacked, made_at);
    });
    if (!started) {
      remove_work_folder(unpacked);
      running = false;
      s.notifier.show("The restore could not be started: " + started.error().text, "Backup not restored");
    }
  });
  if (!posted) {
    remove_work_folder(unpacked);
    running = false;
  }
}

}  // namespace

bool backup_or_restore_running() { return running; }

bool try_begin_backup_or_restore() {
  bool expected = false;
  return running.compare_exchange_strong(expected, true);
}

void end_backup_or_restore() { running = false; }

void back_up_practice_data(const BackupServices& s) {
  auto st = s.state.get();
  if (!st) return;
  if (setup_needed(st->data_dir)) {
    s.notifier.show("There is no practice data to back up yet: finish setting up Merivane first.",
                      kProductName);
    return;
  }
  if (!claim(s)) return;
  PathChoice choice;
  choice.kind = PathChoice::Kind::SelectFolder;
  choice.title = "Back Up Practice Data — Choose a Folder";
  choice.start_folder = start_folder();
  choice.accept_label = "_Back Up Here";
  auto folder = s.shell.choose_path({}, choice);
  if (!folder) {
    running = false;
    return;
  }
  auto started = s.threads.start_thread("the backup", [s, data_dir = st->data_dir, resource_dir = st->resource_dir,
                                                 folder = *folder](std::stop_token) {
    run_backup(s, data_dir, resource_dir, folder);
  });
  if (!started) {
    running = false;
    s.notifier.show("The backup could not be started: " + started.error().text, "Backup not made");
  }
}

void restore_from_backup(const BackupServices& s) {
  auto st = s.state.get();
  if (!st) return;
  if (!claim(s)) return;
  PathChoice choice;
  choice.kind = PathChoice::Kind::OpenFile;
  choice.title = "Restore Practice Data — Choose a Backup";
  choice.start_folder = start_folder();
  choice.accept_label = "_Open";
  choice.filter_name = "Merivane backups";
  choice.patterns = {"*.age", "*.tar.gz"};
  auto archive = s.shell.choose_path({}, choice);
  if (!archive) {
    running = false;
    return;
  }
  if (archive->extension() == ".age") {
    auto identities = ask_recovery_key(s);
    if (!identities) {
      running = false;
      return;
    }
    auto ids = std::make_shared<std::vector<age::Identity>>(std::move(*identities));
    auto started = s.threads.start_thread(
        "the restore check", [s, data_dir = st->data_dir, resource_dir = st->resource_dir, archive = *archive,
                              ids](std::stop_token) { restore_encrypted(s, data_dir, resource_dir, archive, ids); });
    if (!started) {
      running = false;
      s.notifier.show("The backup could not be read: " + started.error().text, "Backup not restored");
    }
    return;
  }
  // Reading a large backup takes a while: off the main thread, then the
  // question back on it.
  auto started = s.threads.start_thread("the restore check", [s, data_dir = st->data_dir,
                                                        resource_dir = st->resource_dir,
                                                        archive = *archive](std::stop_token) {
    auto contents = inspect_backup(archive);
    if (!contents) {
      running = false;
      log_line(data_dir, "restore refused: " + contents.error().text);
      s.notifier.show(contents.error().text + " The practice data is as it was.", "Backup not restored");
      return;
    }
    bool posted = s.shell.post([s, data_dir, resource_dir, archive, c = *contents] {
      Confirmation q;
      q.title = "Restore from Backup";
      std::string who = c.practice_name.empty() ? std::string("a practice") : "“" + c.practice_name + "”";
      q.text = "Restore the backup of " + who + (c.made_at.empty() ? std::string() : " made on " + c.made_at) + "?";
      q.detail = "It holds " + std::to_string(c.entries - 1) + " files and folders (" + megabytes(c.bytes) +
                 "). The practice data Merivane uses now is replaced by it; nothing is deleted: the current data is "
                 "kept in " + (data_dir / kSnapshotsDir).string() + " in a folder named “…-set-aside-" +
                 app_version() + "”. The dashboard closes its connection for a moment while this happens.";
      q.accept_label = "_Restore";
      if (!s.shell.confirm({}, q)) {
        running = false;
        return;
      }
      auto started = s.threads.start_thread("the restore", [s, data_dir, resource_dir, archive, c](std::stop_token) {
        run_restore(s, data_dir, resource_dir, archive, c);
      });
      if (!started) {
        running = false;
        s.notifier.show("The restore could not be started: " + started.error().text, "Backup not restored");
      }
    });
    if (!posted) running = false;
  });
  if (!started) {
    running = false;
    s.notifier.show("The backup could not be read: " + started.error().text, "Backup not restored");
  }
}

Status restore_with_recovery_key(const BackupServices& s, std::string recovery_key) {
  auto parsed = age::parse_identity_file(recovery_key);
  sodium_memzero(recovery_key.data(), recovery_key.size());
  if (!parsed) return fail("This is not a recovery key: it starts with AGE-SECRET-KEY-1.");
  auto st = s.state.get();
  if (!st) return fail("The application is still starting");
  if (!claim(s)) return {};
  PathChoice choice;
  choice.kind = PathChoice::Kind::OpenFile;
  choice.title = "Restore Practice Data — Choose a Backup";
  choice.start_folder = start_folder();
  choice.accept_label = "_Open";
  choice.filter_name = "Encrypted Merivane backups";
  choice.patterns = {"*.age"};
  auto archive = s.shell.choose_path({}, choice);
  if (!archive) {
    running = false;
    return {};
  }
  auto ids = std::make_shared<std::vector<age::Identity>>(std::move(*parsed));
  auto started = s.threads.start_thread(
      "the restore check", [s, data_dir = st->data_dir, resource_dir = st->resource_dir, archive = *archive,
                            ids](std::stop_token) { restore_encrypted(s, data_dir, resource_dir, archive, ids); });
  if (!started) {
    running = false;
    return fail("The backup could not be read: " + started.error().text);
  }
  return {};
}

namespace {

// The first run's own data (an example config.yaml, empty databases) is set
// aside; the environment it built stays, as it is no practice data.
Result<std::string> restore_first_practice(const BackupServices& s, const fs::path& data_dir,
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
  if (encrypted) {
    std::string text = recovery_key;
    if (trim_unicode_space(text).empty() && !key_file.empty()) {
      auto read = read_file(key_file);
      if (!read || read->size() > 65536) return fail("That file is not a recovery key.");
      text = std::move(*read);
    }
    auto ids = age::parse_identity_file(text);
    sodium_memzero(text.data(), text.size());
    if (!ids) return fail("This is not a recovery key: it starts with AGE-SECRET-KEY-1.");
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
  auto aside = set_aside_and_put_back(data_dir, *staging, app_version());
  remove_work_folder(*staging);
  if (!aside) return fail(aside.error());
  if (auto st = atomic_write(data_dir / "setup_complete", "1"); !st) return fail(st.error());
  log_line(data_dir, "restored the practice from " + file.string() + " at its first launch");
  s.server.launch_server(data_dir, resource_dir);
  return made_at;
}

PathChoice backup_file_choice() {
  PathChoice choice;
  choice.kind = PathChoice::Kind::OpenFile;
  choice.title = "Restore a Practice — Choose a Backup";
  choice.start_folder = start_folder();
  choice.accept_label = "_Open";
  choice.filter_name = "Merivane backups";
  choice.patterns = {"*.age", "*.tar.gz"};
  return choice;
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
    PathChoice choice;
    choice.kind = PathChoice::Kind::OpenFile;
    choice.title = "Restore a Practice — Choose the Recovery Key";
    choice.start_folder = start_folder();
    choice.accept_label = "_Open";
    choice.filter_name = "Recovery key files";
    choice.patterns = {"*.txt", "*.key", "*"};
    auto file = s.shell.choose_path(kSetupLabel, choice);
    if (!file) return Json{{"file", nullptr}};
    return Json{{"file", file->string()}, {"name", file->filename().string()}};
  });
  commands.add_for(
      kSetupLabel, "restore_practice",
      {{"file", ArgType::Text}, {"recoveryKey", ArgType::Text}, {"keyFile", ArgType::Text}},
      [s = services, &flags, &window](const CommandArgs& args) -> Result<Json> {
        auto st = s.state.get();
        if (!st) return fail("The application is still starting");
        const fs::path file = args.text("file");
        if (!file.is_absolute()) return fail("Choose the backup to restore first.");
        if (!try_begin_backup_or_restore()) return fail("A backup or restore is already under way; wait until it has finished.");
        auto started = s.threads.start_thread(
            "the first restore", [s, &flags, &window, data_dir = st->data_dir, resource_dir = st->resource_dir, file,
                                  key = args.text("recoveryKey"), key_file = args.text("keyFile")](std::stop_token) {
              RunningFlag flag;
              auto made = restore_first_practice(s, data_dir, resource_dir, file, key, key_file);
              if (!made) {
                log_line(data_dir, "first-launch restore refused: " + made.error().text);
                window.emit("practice-restore", Json{{"error", made.error().text}});
                return;
              }
              // The dashboards take over from the setup window.
              flags.setup_window_wanted = false;
              window.emit("practice-restore", Json{{"restored", true}, {"madeAt", *made}});
            });
        if (!started) {
          end_backup_or_restore();
          return fail("The restore could not be started: " + started.error().text);
        }
        return Json{{"started", true}};
      });
}

}  // namespace merivane::backup
