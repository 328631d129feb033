/*
 * Tells the Preferences page what is set and carries out what it asks. The commands are registered
 * for kPreferencesLabel; those that change a setting answer with its section read afresh, so the
 * page shows what was stored and not what it sent. kSections ties section names to their readers
 * and serves both the full answer and the single ones. A backup chosen in the menu waits in
 * app.backup_to_restore() until a restore command takes it. Backup runs and checks go to threads
 * of their own, and the handlers hold a reference to App, which must outlive them.
 */
#include "app/preferences_window.h"

#include <functional>
#include <utility>

#include "app/app.h"
#include "app/autostart.h"
#include "app/menus.h"
#include "base/bundle_config.h"
#include "backup/automatic_backups.h"
#include "backup/backup_flow.h"
#include "base/preferences.h"
#include "lock/lock_rules.h"
#include "lock/lock_settings.h"
#include "lock/passphrase.h"
#include "update/flow.h"
#include "util/fs.h"
#include "util/home.h"
#include "util/log.h"

namespace merivane {

namespace {

// What the page is told of one section, and the name it is told under.
struct Section {
  const char* name;
  // Called again for every answer; nothing read is kept between calls.
  std::function<Json(App&)> read;
};

Json read_updates(App& app) {
  const PreferenceStore& p = app.preferences();
  return Json{{"checkAutomatically", p.flag("updates", "check_automatically", true)},
              {"installAutomatically", p.flag("updates", "install_automatically", true)},
              {"fromSystem", updates_come_from_system()}};
}

Json read_startup(App& app) {
  const PreferenceStore& p = app.preferences();
  // The two come from different places: startAtLogin from the entry in the autostart folder,
  // reopenWindows from the store.
  return Json{{"startAtLogin", starts_at_login()}, {"reopenWindows", p.flag("startup", "reopen_windows", true)}};
}

Json read_lock(App& app) {
  const PreferenceStore& p = app.preferences();
  // 10 is the answer both when no number is stored and, below, when is_lock_minutes() refuses the
  // stored one, so the page gets a number it can offer.
  int minutes = p.number(lock::kLockSection, "minutes", 10);
  // Whether a passphrase is set, never the hash itself: the page has no use for it.
  bool passphrase_set = lock::is_passphrase_hash(p.text(lock::kLockSection, "passphrase_hash"));
  // A stored "enabled" without a usable passphrase hash is told as off: there would be nothing to
  // unlock with.
  return Json{{"enabled", p.flag(lock::kLockSection, "enabled", false) && passphrase_set},
              {"minutes", lock::is_lock_minutes(minutes) ? minutes : 10},
              {"passphraseSet", passphrase_set},
              {"atStart", p.flag(lock::kLockSection, "at_start", false)}};
}

// Leaves an empty path behind, so one chosen backup is not handed to two restores. restore_with
// puts it back when no restore started.
fs::path take_backup_to_restore(App& app) { return std::exchange(app.backup_to_restore(), fs::path()); }

Json read_backups(App& app) {
  backup::AutomaticBackups* backups = app.automatic_backups();
  // Before the data directory is known the section stays hidden.
  if (!backups) return Json(nullptr);
  const backup::BackupSettings s = backups->settings();
  Json choices = Json::array();
  for (const backup::KeepChoice& c : backup::kKeepChoices)
    choices.push_back({{"id", std::string(c.id)}, {"words", std::string(c.words)}});
  // While a new recovery key is not yet confirmed as saved, the page is told "off" even if the
  // setting is on. restoreBackup carries the file's name without its folder, or null when no
  // backup is waiting.
  return Json{{"enabled", s.enabled && s.key_saved},
              {"folder", s.folder},
              {"keep", s.keep},
              {"keepChoices", choices},
              {"keySaved", s.key_saved},
              {"status", backups->status_line()},
              {"busy", backups->busy()},
              {"checkResult", backups->last_check()},
              {"drillDue", backups->drill_due()},
              {"restoreBackup", app.backup_to_restore().empty()
                                    ? Json(nullptr)
                                    : Json(app.backup_to_restore().filename().string())}};
}

// A section added here appears in get_preferences with no further change. The name "lock" must
// stay equal to lock::kLockSection, with which the lock commands look their section up; otherwise
// they would answer with an empty object.
const Section kSections[] = {
    {"updates", read_updates},
    {"startup", read_startup},
    {"backups", read_backups},
    {"lock", read_lock},
};

Json read_section(App& app, std::string_view name) {
  for (const auto& s : kSections)
    if (name == s.name) return s.read(app);
  // An unknown name gives {}, which differs from the null that read_backups gives while backups
  // are not ready.
  return Json::object();
}

// The choices a call gave, under the store's keys; absent ones are left
// as they are.
Json given(const CommandArgs& args, std::initializer_list<std::pair<const char*, const char*>> keys) {
  Json values = Json::object();
  // The test is for presence, not for the value, so a false is written too. A call with only
  // checkAutomatically = false gives {"check_automatically": false} and does not mention the other
  // key.
  for (const auto& [arg, key] : keys)
    if (auto v = args.flag(arg)) values[key] = *v;
  return values;
}

// Asked for in each command and not once at registration, because the pointer is null until the
// data directory is known. The null becomes a sentence the page can show.
Result<backup::AutomaticBackups*> automatic_backups(App& app) {
  backup::AutomaticBackups* backups = app.automatic_backups();
  if (!backups) return fail("Backups are not ready yet; try again in a moment.");
  return backups;
}

// A backup made on its own thread: the page shows "busy" and asks again.
void back_up_in_background(App& app) {
  (void)app.start_thread("backup now", [&app](std::stop_token) {
    // The pointer is asked for again on the thread. The result of run() has no call left to
    // answer, so the page learns how it went from the section it reads later.
    if (auto* backups = app.automatic_backups()) (void)backups->run(backup::Occasion::Now);
  });
}

// Switching on for the first time takes more than one call: set_backup_preferences returns the new
// key, and only confirm_recovery_key_saved, once a folder is set, starts the first backup.
// Commands that start a thread answer at once with "busy".
void register_backup_commands(App& app, Commands& commands) {
  // The switch: on with a key already saved, backups resume; else a new
  // recovery key comes back, for the page to show this once.
  commands.add_for(kPreferencesLabel, "set_backup_preferences", {{"enabled", ArgType::OptFlag}},
                   [&app](const CommandArgs& args) -> Result<Json> {
                     auto backups = automatic_backups(app);
                     if (!backups) return fail(backups.error());
                     const auto wanted = args.flag("enabled");
                     // Without the argument the call only reads; false switches off and true goes
                     // on below.
                     if (!wanted) return read_section(app, "backups");
                     if (!*wanted) {
                       if (auto st = (*backups)->switch_off(); !st) return fail(st.error());
                       return read_section(app, "backups");
                     }
                     auto key = (*backups)->switch_on();
                     if (!key) return fail(key.error());
                     Json answer = read_section(app, "backups");
                     // Two layers: the Result says whether switching on worked, the value inside
                     // it whether a new key was made. Hence **key for the text. With a new key no
                     // backup starts yet, as the user has still to save it.
                     if (*key) {
                       answer["recoveryKey"] = **key;
                     } else {
                       back_up_in_background(app);
                       // Set by hand, since the new thread may not have reached run() yet and
                       // busy() could still say false.
                       answer["busy"] = true;
                     }
                     return answer;
                   });
  commands.add_for(kPreferencesLabel, "confirm_recovery_key_saved", {}, [&app](const CommandArgs&) -> Result<Json> {
    auto backups = automatic_backups(app);
    if (!backups) return fail(backups.error());
    if (auto st = (*backups)->confirm_key_saved(); !st) return fail(st.error());
    // The first backup, now that the key is safe; with no folder yet the
    // status line says what is missing.
    if (!(*backups)->settings().folder.empty()) back_up_in_background(app);
    Json answer = read_section(app, "backups");
    // The same condition as for starting the backup above: without a folder nothing was started,
    // and a "busy" would have the page wait for nothing.
    answer["busy"] = !(*backups)->settings().folder.empty();
    return answer;
  });
  commands.add_for(kPreferencesLabel, "choose_backup_folder", {}, [&app](const CommandArgs&) -> Result<Json> {
    auto backups = automatic_backups(app);
    if (!backups) return fail(backups.error());
    PathChoice choice;
    choice.kind = PathChoice::Kind::SelectFolder;
    choice.title = "Backup folder";
    choice.accept_label = "_Choose";
    // The chooser opens at the folder in use, else at the home folder; with neither known,
    // start_folder stays unset.
    const std::string current = (*backups)->settings().folder;
    if (!current.empty()) choice.start_folder = current;
    else if (auto home = home_dir()) choice.start_folder = *home;
    auto chosen = app.shell().choose_path(kPreferencesLabel, choice);
    // No folder chosen is not an error: the page gets the section as it stands.
    if (!chosen) return read_section(app, "backups");
    if (auto st = (*backups)->set_folder(*chosen); !st) return fail(st.error());
    return read_section(app, "backups");
  });
  commands.add_for(kPreferencesLabel, "set_backup_keep", {{"keep", ArgType::Text}},
                   [&app](const CommandArgs& args) -> Result<Json> {
                     auto backups = automatic_backups(app);
                     if (!backups) return fail(backups.error());
                     // The text is one of the ids that read_backups lists under keepChoices; if
                     // set_keep() refuses it, its error goes to the page.
                     if (auto st = (*backups)->set_keep(args.text("keep")); !st) return fail(st.error());
                     return read_section(app, "backups");
                   });
  commands.add_for(kPreferencesLabel, "back_up_now", {}, [&app](const CommandArgs&) -> Result<Json> {
    auto backups = automatic_backups(app);
    if (!backups) return fail(backups.error());
    const backup::BackupSettings s = (*backups)->settings();
    // Tested before the thread starts, because a failure there could no longer be the answer to
    // this call.
    if (!s.key_saved || s.folder.empty())
      return fail("Switch on automatic backups and choose a backup folder first.");
    back_up_in_background(app);
    Json answer = read_section(app, "backups");
    answer["busy"] = true;
    return answer;
  });
  // "Save to a file…": the key the page shows, into a folder the user
  // picks, readable by them alone. Never over an existing file.
  commands.add_for(kPreferencesLabel, "save_recovery_key", {{"recoveryKey", ArgType::Text}},
                   [&app](const CommandArgs& args) -> Result<Json> {
                     // Parsed before the chooser opens, so a wrong key is refused before the user
                     // picks a folder. What is written later is encoded from this identity, not
                     // copied from the page's text.
                     auto identity = age::parse_identity(args.text("recoveryKey"));
                     if (!identity) return fail(identity.error());
                     PathChoice choice;
                     choice.kind = PathChoice::Kind::SelectFolder;
                     choice.title = "Save the recovery key in…";
                     choice.accept_label = "_Save";
                     if (auto home = home_dir()) choice.start_folder = *home;
                     auto chosen = app.shell().choose_path(kPreferencesLabel, choice);
                     // A null "saved" tells the page that no folder was picked; after a write it
                     // holds the file's path.
                     if (!chosen) return Json{{"saved", nullptr}};
                     const fs::path file = *chosen / "Merivane recovery key.txt";
                     if (file_exists(file))
                       return fail("That folder has a file named \"Merivane recovery key.txt\" already: choose "
                                   "another folder.");
                     // A line that begins with # is a comment in an age identity file, so the
                     // sentence for the reader does not keep the file from serving as a key file.
                     const std::string text = "# Merivane recovery key: it opens this practice's backups.\n" +
                                              age::encode_identity(*identity) + "\n";
                     if (auto st = atomic_write(file, text, FileMode::Private); !st)
                       return fail("The recovery key could not be saved: ", st.error());
                     return Json{{"saved", file.string()}};
                   });
  // "Restore from backup…" with the key pasted above, or "Use a key file…":
  // the backup the menu chose, else one from the chooser, then the question
  // and the restore as from the menu. A key refused before anything starts
  // leaves the chosen backup waiting for the right one.
  auto restore_with = [&app](auto restore) -> Result<Json> {
    // Taken out before the restore runs and put back below if it does not start. An empty path
    // means that the menu chose none.
    const fs::path chosen = take_backup_to_restore(app);
    auto started = restore(chosen);
    // Both an error and a plain false count as not started. An empty path is not put back, as it
    // would wipe whatever backup had been chosen in the meantime. This comes before read_section()
    // so that restoreBackup in the answer names the waiting backup again.
    if ((!started || !*started) && !chosen.empty()) app.backup_to_restore() = chosen;
    if (!started) return fail(started.error());
    return read_section(app, "backups");
  };
  // The two restore commands differ only in where the key comes from; restore_with treats the
  // chosen backup alike for both.
  commands.add_for(kPreferencesLabel, "restore_with_recovery_key", {{"recoveryKey", ArgType::Text}},
                   [&app, restore_with](const CommandArgs& args) -> Result<Json> {
                     return restore_with([&](const fs::path& chosen) {
                       return backup::restore_with_recovery_key(app.backup_services(), args.text("recoveryKey"), chosen);
                     });
                   });
  commands.add_for(kPreferencesLabel, "restore_with_key_file", {}, [&app, restore_with](const CommandArgs&) -> Result<Json> {
    return restore_with([&](const fs::path& chosen) { return backup::restore_with_key_file(app.backup_services(), chosen); });
  });
  commands.add_for(kPreferencesLabel, "check_backups_now", {{"recoveryKey", ArgType::Text}},
                   [&app](const CommandArgs& args) -> Result<Json> {
                     auto backups = automatic_backups(app);
                     if (!backups) return fail(backups.error());
                     // Parsed only to refuse a wrong key while the page can still be answered; the
                     // thread is given the text itself.
                     if (!age::parse_identity_file(args.text("recoveryKey")))
                       return fail("This is not a recovery key. It starts with AGE-SECRET-KEY-1.");
                     // The key lives only as long as the check.
                     auto key = std::make_shared<std::string>(args.text("recoveryKey"));
                     (void)app.start_thread("backup check", [&app, key](std::stop_token) {
                       if (auto* b = app.automatic_backups()) (void)b->check_backups(*key);
                       // Outside the if above, so the text is wiped even when there was nothing to
                       // check with. A plain memset could be dropped by the compiler, as the
                       // string is not read again.
                       sodium_memzero(key->data(), key->size());
                     });
                     Json answer = read_section(app, "backups");
                     answer["busy"] = true;
                     return answer;
                   });
}

}  // namespace

// Brings the window forward, making it first if there is none. When it cannot be made, the user
// gets a notification and the function returns normally, so a caller that needs the window must
// ask has_window() afterwards.
void open_preferences(App& app) {
  Shell& shell = app.shell();
  if (!shell.has_window(kPreferencesLabel)) {
    // A window closed with a backup still waiting: opened again, it is a
    // fresh start.
    app.backup_to_restore().clear();
    if (auto st = shell.create_window(preferences_window_options()); !st) {
      shell_diag("could not open the Preferences window: " + st.error().text);
      app.notifier().show("Merivane could not open its Preferences window. Try again, or restart Merivane.",
                          kProductName);
      return;
    }
  }
  (void)shell.show_window(kPreferencesLabel);
  (void)shell.unminimize_window(kPreferencesLabel);
  (void)shell.focus_window(kPreferencesLabel);
}

// The order matters. Whether the window was open is noted first, since afterwards it exists in
// both cases. The backup is stored only after open_preferences(), which clears backup_to_restore()
// when it makes a new window; stored earlier, the choice would be lost.
void open_preferences_to_restore(App& app, const fs::path& backup) {
  const bool open = app.shell().has_window(kPreferencesLabel);
  open_preferences(app);
  // The window could not be made and the user has been told: no backup is left waiting for a page
  // that does not exist.
  if (!app.shell().has_window(kPreferencesLabel)) return;
  app.backup_to_restore() = backup;
  // A page that is up already is told; a new one reads it with the rest.
  if (open) app.shell().emit_to(kPreferencesLabel, "restore-backup-chosen", read_section(app, "backups"));
}

void register_preferences_commands(App& app, Commands& commands) {
  commands.add_for(kPreferencesLabel, "get_preferences", {}, [&app](const CommandArgs&) -> Result<Json> {
    // One object with a member for each row of kSections; "backups" is null until backups are
    // ready.
    Json all = Json::object();
    for (const auto& s : kSections) all[s.name] = s.read(app);
    return all;
  });
  // Escape on the page. Closed after the call is answered: the window's
  // page is what is calling.
  commands.add_for(kPreferencesLabel, "close_preferences", {}, [&app](const CommandArgs&) -> Result<Json> {
    (void)app.shell().post([&app] { (void)app.shell().close_window(kPreferencesLabel); });
    return Json(nullptr);
  });
  commands.add_for(kPreferencesLabel, "set_update_preferences",
                   {{"checkAutomatically", ArgType::OptFlag}, {"installAutomatically", ArgType::OptFlag}},
                   [&app](const CommandArgs& args) -> Result<Json> {
                     Json values = given(args, {{"checkAutomatically", "check_automatically"},
                                                {"installAutomatically", "install_automatically"}});
                     if (auto st = app.preferences().set("updates", values); !st) return fail(st.error());
                     // The application menu offers "Check for updates now" only while automatic
                     // checks are off, so it has to be rebuilt when that choice changes.
                     app.menu_changes().refresh();
                     return read_section(app, "updates");
                   });
  register_backup_commands(app, commands);
  commands.add_for(kPreferencesLabel, "set_startup_preferences",
                   {{"startAtLogin", ArgType::OptFlag}, {"reopenWindows", ArgType::OptFlag}},
                   [&app](const CommandArgs& args) -> Result<Json> {
                     // The entry in the autostart folder is the choice itself:
                     // the desktop's own settings may remove it too.
                     if (auto on = args.flag("startAtLogin"))
                       if (auto st = set_start_at_login(*on); !st) return fail(st.error());
                     // Reached only if the login entry, when asked for, could be written or
                     // removed. startAtLogin is left out of these values because read_startup
                     // takes it from the autostart folder and not from the store.
                     Json values = given(args, {{"reopenWindows", "reopen_windows"}});
                     if (auto st = app.preferences().set("startup", values); !st) return fail(st.error());
                     return read_section(app, "startup");
                   });
  // The passphrase is hashed here and goes nowhere else: not to the log,
  // not back to the page.
  commands.add_for(kPreferencesLabel, "set_lock_passphrase",
                   {{"passphrase", ArgType::Text}, {"repeated", ArgType::Text}},
                   [&app](const CommandArgs& args) -> Result<Json> {
                     // Both typings are compared before anything is hashed, because only the first
                     // goes on from here. A problem found leaves the stored hash as it was.
                     if (auto problem = lock::passphrase_problem(args.text("passphrase"), args.text("repeated")))
                       return fail(*problem);
                     auto hash = lock::hash_passphrase(args.text("passphrase"));
                     if (!hash) return fail(hash.error());
                     // Only the hash is written: setting a passphrase does not itself write
                     // "enabled", which is left to set_lock_preferences.
                     if (auto st = app.preferences().set(lock::kLockSection, Json{{"passphrase_hash", *hash}}); !st)
                       return fail(st.error());
                     // Told only after the store has taken the value, so a failed write does not
                     // reach the lock. The other lock commands keep the same order.
                     app.lock().settings_changed();
                     return read_section(app, lock::kLockSection);
                   });
  commands.add_for(kPreferencesLabel, "set_lock_preferences",
                   {{"enabled", ArgType::OptFlag}, {"atStart", ArgType::OptFlag}},
                   [&app](const CommandArgs& args) -> Result<Json> {
                     Json values = given(args, {{"enabled", "enabled"}, {"atStart", "at_start"}});
                     // A missing "enabled" counts as false here, so switching the lock off, or
                     // changing only atStart, needs no passphrase. {"enabled": true} without a
                     // usable hash is refused before anything is stored.
                     if (values.value("enabled", false) &&
                         !lock::is_passphrase_hash(app.preferences().text(lock::kLockSection, "passphrase_hash")))
                       return fail("Set a passphrase first: type it twice, then choose Set passphrase.");
                     if (auto st = app.preferences().set(lock::kLockSection, values); !st) return fail(st.error());
                     app.lock().settings_changed();
                     return read_section(app, lock::kLockSection);
                   });
  commands.add_for(kPreferencesLabel, "set_lock_minutes", {{"minutes", ArgType::Text}},
                   [&app](const CommandArgs& args) -> Result<Json> {
                     // 0 stands for "no match", which works as long as 0 is not itself a choice.
                     int minutes = 0;
                     // The text is compared with each choice written out, not parsed: "5" gives 5,
                     // while "05", "7" or a number too large for an int match nothing and are
                     // refused below.
                     for (int choice : lock::kLockMinutes)
                       if (args.text("minutes") == std::to_string(choice)) minutes = choice;
                     if (minutes == 0) return fail("Choose 1, 5, 10, 15 or 30 minutes.");
                     // Stored as a number, because read_lock reads it back with number().
                     if (auto st = app.preferences().set(lock::kLockSection, Json{{"minutes", minutes}}); !st)
                       return fail(st.error());
                     app.lock().settings_changed();
                     return read_section(app, lock::kLockSection);
                   });
}

}  // namespace merivane
