// The Preferences window through the headless shell: where it is offered,
// one window however often it is asked for, and its commands, which only its
// own page may call.
#include <gtest/gtest.h>

#include "app/menus.h"
#include "base/preferences.h"
#include "support/app_fixture.h"

namespace merivane::testing {
namespace {

// Drives the Preferences window's menus, commands and saved choices in an application that SetUp
// builds without a start-up worker. The application has to exist before its preferences are
// opened, and the menus and tray must be built before a test can click them. The tests send
// commands through call() as the Preferences page, then compare three views of the result: the
// answer itself, a fresh get_preferences, and the files left on disk. GoogleTest makes a new
// fixture for each test, so windows and choices from one test do not reach the next.
class PreferencesWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.make_app(fx_.recording_timings());
    // What the setup hook does for these, without a start-up worker.
    fx_.app->preferences().open(fx_.data_dir);
    // An ASSERT that fails inside SetUp also skips the test body, so no test clicks a menu that
    // was not built.
    ASSERT_TRUE(build_app_menu(*fx_.app));
    ASSERT_TRUE(build_tray(*fx_.app));
  }

  // The label in `from` is the window the command claims to come from. It defaults to the
  // Preferences page, and the access test passes other labels to be refused.
  Result<Json> call(const std::string& name, Json args = Json::object(), const std::string& from = kPreferencesLabel) {
    return fx_.shell.call(from, name, std::move(args));
  }

  AppFixture fx_;
};

// Searches depth first, an item before its children, and returns null when nothing matches. The
// pointer leads into the caller's vector, so it is good only while that vector lives and is not
// changed.
const MenuItem* find_item(const std::vector<MenuItem>& items, const std::string& id) {
  for (const auto& item : items) {
    if (item.id == id) return &item;
    if (auto found = find_item(item.children, id)) return found;
  }
  return nullptr;
}

TEST_F(PreferencesWindowTest, OfferedInEveryWindowsMerivaneMenuAndTheTray) {
  struct Where {
    const char* name;
    // Held by value, so the pointers find_item returns into it stay valid for the whole loop.
    std::vector<MenuItem> menu;
    const char* id;
    const char* accelerator;
  } places[] = {
      {"dashboard windows", fx_.shell.app_menu(), "menu_preferences", "<Primary>comma"},
      {"setup window", fx_.shell.window_menu(kSetupLabel), "menu_preferences", "<Primary>comma"},
      {"Preferences window", fx_.shell.window_menu(kPreferencesLabel), "menu_preferences", "<Primary>comma"},
      {"tray", fx_.shell.tray("main")->menu, "preferences", ""},
  };
  for (const auto& p : places) {
    const MenuItem* item = find_item(p.menu, p.id);
    ASSERT_TRUE(item) << p.name;
    EXPECT_EQ(item->label, "Preferences…") << p.name;
    EXPECT_EQ(item->accelerator, p.accelerator) << p.name;
    if (std::string(p.name) != "tray") {
      // In the Merivane menu, not another.
      ASSERT_FALSE(p.menu.empty());
      EXPECT_EQ(p.menu.front().label, "Merivane");
      // The first lookup would accept the item anywhere in the menu bar; searching only the first
      // menu's children pins down its place.
      EXPECT_TRUE(find_item(p.menu.front().children, p.id)) << p.name;
    }
  }
}

TEST_F(PreferencesWindowTest, EveryWayInOpensTheOneWindowAndBringsItForward) {
  struct Way {
    const char* name;
    std::function<void()> ask;
  } ways[] = {
      {"application menu", [&] { fx_.shell.click_app_menu("menu_preferences"); }},
      {"application menu again", [&] { fx_.shell.click_app_menu("menu_preferences"); }},
      {"tray", [&] { fx_.shell.click_tray_menu("preferences"); }},
  };
  // The ways run in order on the state the last one left: the first finds no Preferences window
  // and has to create it, the next two find a hidden one and have to reuse it.
  for (const auto& way : ways) {
    // Hiding the window and focusing another makes the later checks mean something: without this,
    // visible and focused could still be true from the previous way.
    if (fx_.shell.has_window(kPreferencesLabel)) {
      ASSERT_TRUE(fx_.shell.hide_window(kPreferencesLabel));
      fx_.shell.user_focus(kSetupLabel);
    }
    way.ask();
    fx_.shell.pump();
    auto w = fx_.shell.window(kPreferencesLabel);
    ASSERT_TRUE(w) << way.name;
    EXPECT_TRUE(w->visible) << way.name;
    EXPECT_TRUE(w->focused) << way.name;
    EXPECT_EQ(w->options.title, "Merivane — Preferences");
    EXPECT_EQ(w->options.app_page, "preferences.html");
    size_t windows = 0;
    // The comparison is done before the addition, so each label adds 0 or 1 and the sum is the
    // number of Preferences windows.
    for (const auto& label : fx_.shell.window_labels()) windows += label == kPreferencesLabel;
    EXPECT_EQ(windows, 1u) << way.name;
  }
  // Escape on the page closes it, after the call is answered.
  ASSERT_TRUE(call("close_preferences"));
  fx_.shell.pump();
  EXPECT_FALSE(fx_.shell.has_window(kPreferencesLabel));
}

TEST_F(PreferencesWindowTest, OnlyItsOwnPageMayReadOrChangePreferences) {
  fx_.shell.click_app_menu("menu_preferences");
  fx_.shell.pump();
  for (const char* other : {kSetupLabel, "main"}) {
    for (const char* name : {"get_preferences", "set_update_preferences", "set_startup_preferences",
                             "close_preferences"}) {
      // The argument is well formed for set_update_preferences, so the refusal comes from the
      // caller's label. The text is that of a command not found, which does not tell the other
      // page that it may not call it.
      auto r = call(name, {{"checkAutomatically", false}}, other);
      ASSERT_FALSE(r) << other << " " << name;
      EXPECT_EQ(r.error().text, std::string("command ") + name + " not found");
    }
  }
  // None of the eight refused calls, two labels times four commands, may have written the file;
  // opening the window does not create it either.
  EXPECT_FALSE(fs::exists(fx_.data_dir / kPreferencesFile));
  // Nor a page that is not the application's own in the window.
  EXPECT_FALSE(fx_.shell.call(kPreferencesLabel, "get_preferences", Json::object(), PageOrigin::Other));
}

TEST_F(PreferencesWindowTest, ChoicesAreDecodedStrictlyAndKeptInPreferencesJson) {
  fx_.shell.click_app_menu("menu_preferences");
  fx_.shell.pump();
  auto all = call("get_preferences");
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ((*all)["updates"]["checkAutomatically"], true);
  EXPECT_EQ((*all)["updates"]["installAutomatically"], true);
  EXPECT_EQ((*all)["startup"]["reopenWindows"], true);

  struct Case {
    const char* command;
    Json args;
    std::string error;  // empty: accepted
  } cases[] = {
      {"set_update_preferences", {{"checkAutomatically", "false"}},
       "invalid args `checkAutomatically` for command `set_update_preferences`: expected a boolean, found a string"},
      {"set_update_preferences", {{"installAutomatically", 0}},
       "invalid args `installAutomatically` for command `set_update_preferences`: expected a boolean, found a number"},
      {"set_startup_preferences", {{"reopenWindows", Json::array()}},
       "invalid args `reopenWindows` for command `set_startup_preferences`: expected a boolean, found an array"},
      {"set_update_preferences", {{"installAutomatically", false}}, ""},
      // A key of another section, or none, changes nothing.
      {"set_update_preferences", {{"reopenWindows", false}}, ""},
      {"set_startup_preferences", {{"reopenWindows", false}}, ""},
  };
  // Accepted cases add up, and the file is compared only after the last one.
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.args.dump() << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r) << c.args.dump();
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  // Only choices that were made are stored. checkAutomatically was only ever sent as a string and
  // refused, so it is absent here and still reads as its default, true. The page's camelCase names
  // become snake_case in the file.
  auto stored = parse_preferences(read_text(fx_.data_dir / kPreferencesFile));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, Json::parse(R"({"startup": {"reopen_windows": false},
                                     "updates": {"install_automatically": false}})"));
  all = call("get_preferences");
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["updates"]["checkAutomatically"], true);
  EXPECT_EQ((*all)["updates"]["installAutomatically"], false);
  EXPECT_EQ((*all)["startup"]["reopenWindows"], false);

  // A change that cannot be saved is refused with the reason, and nothing changes.
  fs::remove(fx_.data_dir / kPreferencesFile);
  // A directory at the file's path makes saving fail even for a user whom file permissions would
  // not stop.
  fs::create_directory(fx_.data_dir / kPreferencesFile);
  auto refused = call("set_update_preferences", {{"checkAutomatically", false}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("Merivane could not save your preferences")) << refused.error().text;
  EXPECT_EQ((*call("get_preferences"))["updates"]["checkAutomatically"], true);
}

// The Backups section's commands: the recovery key handed to the page once
// and never stored, the folder from the chooser, the first backup after "I
// have saved it" without a window raised, and a check with the key.
TEST_F(PreferencesWindowTest, BackupsAreSwitchedOnWithAKeyTheShellNeverKeeps) {
  fx_.app->open_automatic_backups(fx_.data_dir);
  write_text(fx_.data_dir / "setup_complete", "");
  write_text(fx_.data_dir / "config.yaml", "practitioner:\n  business_name: \"Riverside\"\n");
  // Starts empty, so the wait further down can take the first entry in it as a sign of the backup.
  const fs::path folder = fx_.tmp / "usb";
  fs::create_directories(folder);

  auto all = call("get_preferences");
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["backups"]["enabled"], false);
  EXPECT_FALSE(call("back_up_now"));

  auto on = call("set_backup_preferences", {{"enabled", true}});
  ASSERT_TRUE(on) << on.error().text;
  const std::string key = (*on)["recoveryKey"];
  EXPECT_TRUE(key.starts_with("AGE-SECRET-KEY-1"));
  EXPECT_EQ((*on)["enabled"], false);  // not before the key is saved
  // The prefix "AGE-SECRET-KEY-1" is 16 characters, so substr(16) is the secret part alone;
  // searching for that also catches a key stored without its prefix.
  EXPECT_EQ(read_text(fx_.data_dir / kPreferencesFile).find(key.substr(16)), std::string::npos);

  // "Save to a file…" writes it for the user alone, and never over a file.
  fx_.shell.queue_path_choice(fx_.tmp.path());
  // The chooser's answer has to be queued before the call that asks for it.
  auto saved = call("save_recovery_key", {{"recoveryKey", key}});
  ASSERT_TRUE(saved) << saved.error().text;
  const fs::path key_file = fx_.tmp.path() / "Merivane recovery key.txt";
  // The mask keeps the nine permission bits, which must be exactly 0600: no access for group or
  // others.
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(read_text(key_file).find(key), std::string::npos);
  fx_.shell.queue_path_choice(fx_.tmp.path());
  // The same folder is chosen again, where the key file now exists, so the save must be refused.
  EXPECT_FALSE(call("save_recovery_key", {{"recoveryKey", key}}));
  EXPECT_FALSE(call("save_recovery_key", {{"recoveryKey", "AGE-SECRET-KEY-1NOTAKEY"}}));

  fx_.shell.queue_path_choice(folder);
  auto chosen = call("choose_backup_folder");
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)["folder"], folder.string());
  // Counted before the backup starts and compared after it ends, to show that it raised no window.
  const size_t windows = fx_.shell.window_labels().size();
  auto confirmed = call("confirm_recovery_key_saved");
  ASSERT_TRUE(confirmed) << confirmed.error().text;
  EXPECT_EQ((*confirmed)["enabled"], true);
  EXPECT_EQ((*confirmed)["busy"], true);
  // Both conditions are needed: a folder with something in it may still hold a backup being
  // written, and an idle state alone does not show that one was made.
  ASSERT_TRUE(fx_.shell.run_until([&] { return !fx_.app->automatic_backups()->busy() && !fs::is_empty(folder); },
                                  std::chrono::seconds(30)));
  EXPECT_TRUE(fx_.app->join_threads(std::chrono::seconds(30)).empty());
  EXPECT_EQ(fx_.shell.window_labels().size(), windows);
  auto after = call("get_preferences");
  EXPECT_TRUE(std::string((*after)["backups"]["status"]).starts_with("Last backup: today at "))
      << (*after)["backups"].dump();

  // The check takes the key and says what it found.
  EXPECT_FALSE(call("check_backups_now", {{"recoveryKey", "not a key"}}));
  // The whole text of the saved file is passed, not the bare key, so a user can give back just
  // what was saved.
  ASSERT_TRUE(call("check_backups_now", {{"recoveryKey", read_text(key_file)}}));
  // The check goes on after its call is answered, so its result is read only once the threads have
  // been joined.
  EXPECT_TRUE(fx_.app->join_threads(std::chrono::seconds(30)).empty());
  EXPECT_EQ((*call("get_preferences"))["backups"]["checkResult"],
            "The backup was checked: it can be restored with this recovery key.");
  EXPECT_EQ(read_text(fx_.data_dir / kPreferencesFile).find("AGE-SECRET"), std::string::npos);
}

// What desktop-file-validate says of `file`: nothing when it is valid.
std::string validate_desktop_file(const fs::path& file) {
  // The pipe carries standard output only, so errors are merged into it. The path is in single
  // quotes and must not contain one itself.
  std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // An empty result has to mean valid, so a failing exit without output gets a text of its own.
    // A warning with exit status 0 is returned too, and fails a comparison with "".
    if (::pclose(p) != 0 && out.empty()) out = "desktop-file-validate failed";
  } else {
    out = "desktop-file-validate could not be run";
  }
  return out;
}

TEST_F(PreferencesWindowTest, StartAtLoginWritesAValidAutostartEntryAndRemovesIt) {
  // Set before any command runs, so that the entry is written under the test's folder and not in
  // the autostart folder of whoever runs the tests.
  ScopedEnv config("XDG_CONFIG_HOME", (fx_.tmp / "config").string());
  const fs::path entry = fx_.tmp / "config" / "autostart" / "merivane.desktop";
  fx_.shell.click_app_menu("menu_preferences");
  fx_.shell.pump();
  EXPECT_EQ((*call("get_preferences"))["startup"]["startAtLogin"], false);

  auto on = call("set_startup_preferences", {{"startAtLogin", true}});
  ASSERT_TRUE(on) << on.error().text;
  EXPECT_EQ((*on)["startAtLogin"], true);
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(validate_desktop_file(entry), "");
  auto self = fs::read_symlink("/proc/self/exe");
  // The newlines at both ends make this match a whole line: the quoted path of the running
  // program, here the test binary, then --background and nothing more.
  EXPECT_NE(read_text(entry).find("\nExec=\"" + self.string() + "\" --background\n"), std::string::npos)
      << read_text(entry);
  // The entry is the choice: nothing of it goes into preferences.json.
  EXPECT_FALSE(fs::exists(fx_.data_dir / kPreferencesFile));
  // Asked twice, it is written again, whole.
  ASSERT_TRUE(call("set_startup_preferences", {{"startAtLogin", true}}));
  EXPECT_EQ(validate_desktop_file(entry), "");

  auto off = call("set_startup_preferences", {{"startAtLogin", false}});
  ASSERT_TRUE(off) << off.error().text;
  EXPECT_EQ((*off)["startAtLogin"], false);
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_TRUE(call("set_startup_preferences", {{"startAtLogin", false}}));  // already gone: fine

  // A folder that cannot be made is said, and the switch stays off.
  testing::write_text(fx_.tmp / "config" / "autostart-blocker", "");
  // The configuration folder is now a regular file, so no autostart folder can be created beneath
  // it, whatever the user's rights.
  ScopedEnv blocked("XDG_CONFIG_HOME", (fx_.tmp / "config" / "autostart-blocker").string());
  auto refused = call("set_startup_preferences", {{"startAtLogin", true}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("Merivane could not start at login: the folder ")) << refused.error().text;
  EXPECT_EQ((*call("get_preferences"))["startup"]["startAtLogin"], false);
}

}  // namespace
}  // namespace merivane::testing
