// The lock through the headless shell: what locks it, what a lock does to
// the windows, menus, dialogs and notifications, the unlock with its
// back-off on a clock the test moves, and a passphrase that goes missing
// while locked.
#include <gtest/gtest.h>

#include "lock/lock.h"
#include "lock/passphrase.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using testing::AppFixture;
using testing::write_text;

constexpr const char* kRight = "quiet harbour 42";
// As long as the right one, and as close as a slip of the finger.
constexpr const char* kWrongSameLength = "quiet harbour 43";
// The window label that lock calls are made under. The shell takes the caller's label with each
// call, and the last test relies on this one being refused when it asks for a preferences command.
constexpr const char* kLockPage = "lock-1";

// Hashing is slow by design, so the hash is made once per process and shared by the tests that
// need it. The result is dereferenced unchecked, so hashing has to work before these tests mean
// anything.
const std::string& right_hash() {
  static const std::string hash = *lock::hash_passphrase(kRight);
  return hash;
}

Json lock_section(Json choices) { return Json{{"lock", std::move(choices)}}; }

// Flattens a menu into lines that can be compared in one go. A submenu gives its label with a
// colon, then its children indented by two spaces; a deeper level gains two more on each return. A
// "Merivane" submenu holding "about" gives "Merivane:", "  about". Separators are dropped, so
// their placement is not tested.
std::vector<std::string> ids_of(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Separator) continue;
    if (item.kind == MenuItem::Kind::Submenu) {
      out.push_back(item.label + ":");
      for (auto& id : ids_of(item.children)) out.push_back("  " + id);
      continue;
    }
    out.push_back(item.id);
  }
  return out;
}

// Each test picks its own preferences, so there is no SetUp: a test that uses the shared fixture
// calls start() or start_enabled() before it touches app(), which dereferences the app that
// start() makes.
class Lock : public ::testing::Test {
 protected:
  // `prefs` goes to preferences.json before the start.
  void start(Json prefs) {
    fx.uv_path = fx.tmp / "no-uv";
    write_text(fx.data_dir / "preferences.json", prefs.dump());
    fx.make_app(fx.recording_timings(1000));
    fx.run_first_launch();
  }
  void start_enabled(bool at_start = false) {
    start(lock_section(
        {{"enabled", true}, {"minutes", 1}, {"passphrase_hash", right_hash()}, {"at_start", at_start}}));
  }

  HeadlessShell& shell() { return fx.shell; }
  App& app() { return *fx.app; }

  // A wrong passphrase is still a successful call: the refusal is in the answer's fields, not in
  // an error. A failed call is recorded and gives a null Json. The pump lets work queued by the
  // unlock run before the caller looks at windows or menus.
  Json unlock(const std::string& passphrase) {
    auto answer = shell().call(kLockPage, "unlock", Json{{"passphrase", passphrase}});
    EXPECT_TRUE(answer) << answer.error().text;
    shell().pump();
    return answer ? *answer : Json();
  }
  // The assertion here ends this helper, not the test that called it, so a test goes on after a
  // window failed to open and will fail again where it looks that window up.
  void open_dashboard(const std::string& label, const std::string& route) {
    WindowOptions o;
    o.label = label;
    o.url = "http://127.0.0.1:9222" + route;
    o.tabbed = true;
    o.title = kProductName;
    ASSERT_TRUE(shell().create_window(o));
  }

  AppFixture fx;
};

TEST_F(Lock, EachSourceLocksOnlyWhenSwitchedOnAndOnlyWhenSomethingBegins) {
  start_enabled();
  // Idleness follows "after".
  EXPECT_EQ(fx.lock_sources->idle_limit(), std::chrono::minutes(1));
  struct Case {
    LockSignal signal;
    bool locks;
  };
  const Case cases[] = {
      {{LockSource::LogindLock, true}, true},
      {{LockSource::LogindLockedHint, true}, true},
      {{LockSource::LogindLockedHint, false}, false},
      {{LockSource::GnomeScreenSaver, true}, true},
      {{LockSource::GnomeScreenSaver, false}, false},
      {{LockSource::FreedesktopScreenSaver, true}, true},
      {{LockSource::PrepareForSleep, true}, true},
      {{LockSource::PrepareForSleep, false}, false},
  };
  for (const auto& c : cases) {
    fx.lock_sources->say(c.signal);
    EXPECT_EQ(shell().locked(), c.locks) << lock_source_name(c.signal.source) << " " << c.signal.active;
    // Each row has to begin unlocked. Without this, the lock from a row with an active signal
    // would still hold at the next row, and an inactive signal would seem to have locked.
    if (shell().locked()) {
      EXPECT_EQ(unlock(kRight)["unlocked"], true);
      EXPECT_FALSE(shell().locked());
    }
  }
  // A minute without input, told by the idle source.
  fx.lock_sources->look_at_idle(std::chrono::seconds(59));
  // The limit is one minute: 59 seconds stays below it and 70 is past it. The exact boundary of 60
  // is not pinned down.
  EXPECT_FALSE(shell().locked());
  fx.lock_sources->look_at_idle(std::chrono::seconds(70));
  EXPECT_TRUE(shell().locked());
}

TEST_F(Lock, SwitchedOffNothingLocksButLockMerivane) {
  // The passphrase is set although the lock is off. That is what lets the menu item lock at the
  // end; without a hash it would show a notice instead, as the next test checks.
  start(lock_section({{"enabled", false}, {"passphrase_hash", right_hash()}}));
  EXPECT_EQ(fx.lock_sources->idle_limit(), std::nullopt);
  fx.lock_sources->say({LockSource::GnomeScreenSaver, true});
  fx.lock_sources->say({LockSource::LogindLock, true});
  fx.lock_sources->look_at_idle(std::chrono::hours(5));
  EXPECT_FALSE(shell().locked());
  shell().click_app_menu("menu_lock");
  EXPECT_TRUE(shell().locked());
}

TEST_F(Lock, WithoutAPassphraseLockMerivaneSaysHowInsteadOfLockingForGood) {
  start(lock_section({{"enabled", true}}));
  // The capture has to be in place before the click, since it yields the file that the notice is
  // read back from.
  auto notices = fx.capture_notifications();
  shell().click_tray_menu("lock");
  shell().pump();
  EXPECT_FALSE(shell().locked());
  EXPECT_NE(testing::read_text(notices).find("Set a passphrase"), std::string::npos);
}

TEST_F(Lock, EveryWindowShowsTheLockAndComesBackAsItWasWithoutAReload) {
  start_enabled();
  open_dashboard("main", "/clients/7/notes");
  open_dashboard("main-1", "/invoices");
  // This copies the window's record, so the comparison after the unlock is with the state before
  // the lock and not with a live view of it.
  auto before = *shell().window("main");
  shell().click_app_menu("menu_lock");
  ASSERT_TRUE(shell().locked());
  shell().pump();
  // The "setup" window is not opened by this test; it is there from the first launch, and shows
  // that the lock covers more than dashboards.
  for (const char* label : {"setup", "main", "main-1"}) {
    auto w = shell().window(label);
    ASSERT_TRUE(w) << label;
    EXPECT_EQ(w->lock_page, "lock.html") << label;
    EXPECT_EQ(w->locked_title, "Merivane — Locked") << label;
  }
  // A window that opens while locked (a desktop action) shows the lock too.
  open_dashboard("main-2", "/calendar");
  EXPECT_EQ(shell().window("main-2")->lock_page, "lock.html");

  // The menus offer only what shows no practice data.
  EXPECT_EQ(ids_of(shell().tray("main")->menu), (std::vector<std::string>{"unlock", "quit"}));
  EXPECT_EQ(ids_of(shell().app_menu()),
            (std::vector<std::string>{"Merivane:", "  about", "  menu_unlock", "  quit", "View:", "  fullscreen",
                                      "Window:", "  minimize", "  maximize"}));
  EXPECT_EQ(ids_of(shell().window_menu("setup")),
            (std::vector<std::string>{"Merivane:", "  about", "  menu_unlock", "  quit"}));

  EXPECT_EQ(unlock(kRight)["unlocked"], true);
  EXPECT_FALSE(shell().locked());
  for (const char* label : {"setup", "main", "main-1", "main-2"}) {
    auto w = shell().window(label);
    EXPECT_EQ(w->lock_page, "") << label;
    EXPECT_EQ(w->locked_title, "") << label;
  }
  auto after = *shell().window("main");
  // The same address alone would not prove the page was kept, since a reload ends at that address
  // too. The unchanged counters show that nothing was loaded again, so what was typed in the page
  // can survive a lock.
  EXPECT_EQ(after.current_url, before.current_url);
  EXPECT_EQ(after.reloads, before.reloads);
  EXPECT_EQ(after.address_loads, before.address_loads);
  EXPECT_EQ(after.in_place_shown, before.in_place_shown);
  auto tray = ids_of(shell().tray("main")->menu);
  EXPECT_NE(std::find(tray.begin(), tray.end(), "backup"), tray.end());
  EXPECT_NE(std::find(tray.begin(), tray.end(), "lock"), tray.end());
}

TEST_F(Lock, WhileLockedNoMenuItemActsNoQuestionIsAskedAndNotificationsWait) {
  start_enabled();
  open_dashboard("main", "/clients");
  auto notices = fx.capture_notifications();
  shell().click_tray_menu("lock");
  ASSERT_TRUE(shell().locked());
  auto windows = shell().window_labels();
  // Items the locked menus no longer show, as a key pressed while they were
  // rebuilt would bring them.
  for (const char* id : {"new_window", "new_tab", "menu_backup", "menu_restore", "menu_apikey", "menu_logs"})
    shell().click_app_menu(id);
  for (const char* id : {"backup", "restore", "claude", "apikey", "logs", "open"}) shell().click_tray_menu(id);
  // The condition is never true, so this runs the loop for the full 200 ms and gives a late effect
  // of the clicks time to show before the checks that nothing happened.
  shell().run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(shell().window_labels(), windows);
  EXPECT_TRUE(shell().path_choices_asked().empty());
  EXPECT_TRUE(shell().confirmations_asked().empty());
  EXPECT_TRUE(shell().opened_externally().empty());
  EXPECT_TRUE(shell().events_named("show-api-key-form").empty());
  EXPECT_TRUE(shell().events_named("wizard_needed").empty());
  // A product flow that asks while locked gets no answer and asks nobody.
  shell().queue_path_choice(fx.tmp / "chosen");
  // A path and a yes are ready to be given, so the empty answers below come from the lock and not
  // from a shell that had nothing to answer with.
  shell().set_confirm_answer(true);
  EXPECT_FALSE(shell().choose_path("main", PathChoice{}));
  EXPECT_FALSE(shell().confirm("main", Confirmation{}));
  EXPECT_TRUE(shell().path_choices_asked().empty());

  // The message carries a client's name to show that the text itself is held back while locked: a
  // general sentence is shown at once, and the real message follows after the unlock.
  app().notifier().show("Jane Doe's session notes were backed up", "Backup finished");
  shell().pump();
  std::string shown = testing::read_text(notices);
  EXPECT_EQ(shown.find("Jane"), std::string::npos) << shown;
  EXPECT_NE(shown.find("unlock Merivane to read it"), std::string::npos) << shown;
  // Once unlocked, the message itself.
  EXPECT_EQ(unlock(kRight)["unlocked"], true);
  shell().pump();
  EXPECT_NE(testing::read_text(notices).find("Jane Doe's session notes were backed up"), std::string::npos);
}

TEST_F(Lock, WrongTriesBackOffOnTheClockAndATryDuringAWaitIsNotChecked) {
  start_enabled();
  shell().click_app_menu("menu_lock");
  ASSERT_TRUE(shell().locked());
  struct Try {
    const char* passphrase;
    long long advance_ms;  // the clock moves first
    bool wrong;            // checked and refused (false: not checked, or right)
    long long wait_ms;
    bool unlocked;
  };
  // Four wrong tries cost nothing, and an empty one counts like the others. The fifth starts a
  // wait of 2000 ms, and each further checked failure doubles it: 4000, then 8000. A try 1999 ms
  // into the first wait reports the 1 ms left and neither counts nor lengthens it, so one more
  // millisecond is enough for the next try to be checked.
  const Try tries[] = {
      {kWrongSameLength, 0, true, 0, false},
      {"", 0, true, 0, false},
      {kWrongSameLength, 0, true, 0, false},
      {"quiet harbour 4", 0, true, 0, false},
      {kWrongSameLength, 0, true, 2000, false},  // the fifth
      // During the wait even the right one is not checked.
      {kRight, 1999, false, 1, false},
      {kWrongSameLength, 1, true, 4000, false},
      {kWrongSameLength, 3999, false, 1, false},
      {kWrongSameLength, 1, true, 8000, false},
      {kRight, 8000, false, 0, true},
  };
  int i = 0;
  for (const auto& t : tries) {
    // The back-off reads this clock, which moves by these steps alone, so the time spent on
    // hashing cannot shorten a wait and the remaining milliseconds can be compared exactly.
    fx.lock_time += std::chrono::milliseconds(t.advance_ms);
    Json answer = unlock(t.passphrase);
    EXPECT_EQ(answer.value("wrong", false), t.wrong) << "try " << i << ": " << answer.dump();
    EXPECT_EQ(answer.value("wait_ms", 0LL), t.wait_ms) << "try " << i << ": " << answer.dump();
    EXPECT_EQ(answer.value("unlocked", false), t.unlocked) << "try " << i << ": " << answer.dump();
    EXPECT_EQ(shell().locked(), !t.unlocked) << "try " << i;
    ++i;
  }
  // The right one ended the run of wrong tries: the next lock starts afresh.
  shell().click_app_menu("menu_lock");
  // Had the old count survived the unlock, the first of these would already bring a wait. The
  // default of -1 makes a missing field fail rather than pass as no wait.
  for (int n = 0; n < 4; ++n) EXPECT_EQ(unlock(kWrongSameLength).value("wait_ms", -1LL), 0) << n;
  EXPECT_EQ(shell().call(kLockPage, "lock_state", Json::object())->value("wait_ms", -1LL), 0);
}

// The moment while one try is being checked (the hash takes a few tenths of
// a second): a second try then is neither checked nor counted, so that no
// burst of tries slips past the back-off.
TEST_F(Lock, ATryWhileAnotherIsCheckedIsNotChecked) {
  start_enabled();
  shell().click_app_menu("menu_lock");
  ASSERT_TRUE(shell().locked());
  std::vector<Json> answers;
  // Both calls are sent before the loop runs again, so the second arrives while the first is
  // unfinished. The callbacks hold a reference to the local answers, which is why the test waits
  // for both. A failed call adds no answer, so that wait then fails.
  for (int i = 0; i < 2; ++i)
    shell().call_async(kLockPage, "unlock", Json{{"passphrase", kWrongSameLength}}, [&](Result<Json> answer) {
      ASSERT_TRUE(answer) << answer.error().text;
      answers.push_back(*answer);
    });
  ASSERT_TRUE(shell().run_until([&] { return answers.size() == 2; }));
  // Counted rather than looked up by position, because the try that was not checked may well
  // answer first.
  int wrong = 0;
  for (const auto& a : answers) wrong += a.value("wrong", false) ? 1 : 0;
  EXPECT_EQ(wrong, 1) << answers[0].dump() << " " << answers[1].dump();
  // Four more wrong ones make five: only now does a wait begin.
  for (int n = 0; n < 3; ++n) EXPECT_EQ(unlock(kWrongSameLength).value("wait_ms", -1LL), 0) << n;
  // One counted try from the pair, three from the loop and this one make five. Had the ignored try
  // been counted too, the 2000 ms wait would have begun on the loop's last round.
  EXPECT_EQ(unlock(kWrongSameLength).value("wait_ms", -1LL), 2000);
}

TEST_F(Lock, APassphraseThatGoesMissingWhileLockedKeepsTheLockAndLeavesQuit) {
  start_enabled();
  open_dashboard("main", "/clients");
  shell().click_app_menu("menu_lock");
  ASSERT_TRUE(shell().locked());
  fs::remove(fx.data_dir / "preferences.json");
  Json answer = unlock(kRight);
  // The default is the opposite of what is expected, so an answer without the field fails. The
  // right passphrase does not help here: with the stored hash gone there is nothing to check it
  // against, and the lock has to hold.
  EXPECT_EQ(answer.value("unlocked", true), false) << answer.dump();
  EXPECT_EQ(answer.value("passphrase_missing", false), true) << answer.dump();
  EXPECT_TRUE(shell().locked());
  EXPECT_EQ(shell().window("main")->lock_page, "lock.html");
  EXPECT_EQ(shell().call(kLockPage, "lock_state", Json::object())->value("passphrase_missing", false), true);
  // Quit stays, from the page and from the tray.
  EXPECT_EQ(ids_of(shell().tray("main")->menu), (std::vector<std::string>{"unlock", "quit"}));
  ASSERT_TRUE(shell().call(kLockPage, "quit_app", Json::object()));
  ASSERT_TRUE(shell().run_until([&] { return shell().exit_code().has_value(); }));
  EXPECT_EQ(shell().exit_code(), 0);
}

TEST_F(Lock, ANewStartIsLockedOnlyWhenAskedToBe) {
  for (bool at_start : {false, true}) {
    // Each round needs an app that starts from its own preferences, so it builds a separate
    // fixture and leaves the shared one unstarted.
    AppFixture other;
    other.uv_path = other.tmp / "no-uv";
    write_text(other.data_dir / "preferences.json",
               lock_section({{"enabled", true}, {"passphrase_hash", right_hash()}, {"at_start", at_start}}).dump());
    other.make_app(other.recording_timings(1000));
    other.run_first_launch();
    EXPECT_EQ(other.shell.locked(), at_start);
    if (at_start) EXPECT_EQ(other.shell.window("setup")->lock_page, "lock.html");
  }
}

}  // namespace
}  // namespace merivane

namespace merivane {
namespace {

TEST_F(Lock, PreferencesSetThePassphraseAsAHashOnlyAndTheLockOnlyOnceOneIsSet) {
  start(Json::object());
  auto call = [&](const std::string& name, Json args) { return shell().call("preferences", name, std::move(args)); };
  // Switching the lock on asks for a passphrase first.
  auto refused = call("set_lock_preferences", {{"enabled", true}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("Set a passphrase first"), std::string::npos);
  struct Case {
    const char* passphrase;
    const char* repeated;
    const char* refusal;
  };
  // Each pair breaks one rule. "short" has five characters but is repeated correctly, so its
  // length is what is refused; the second pair is long enough and differs in the last character.
  const Case bad[] = {{"short", "short", "at least 8"}, {kRight, kWrongSameLength, "not the same"}};
  for (const auto& c : bad) {
    auto answer = call("set_lock_passphrase", {{"passphrase", c.passphrase}, {"repeated", c.repeated}});
    ASSERT_FALSE(answer) << c.passphrase;
    EXPECT_NE(answer.error().text.find(c.refusal), std::string::npos) << answer.error().text;
  }
  auto set = call("set_lock_passphrase", {{"passphrase", kRight}, {"repeated", kRight}});
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ((*set)["passphraseSet"], true);
  EXPECT_FALSE(set->contains("passphrase_hash"));
  std::string file = testing::read_text(fx.data_dir / "preferences.json");
  EXPECT_EQ(file.find(kRight), std::string::npos);
  EXPECT_NE(file.find("$argon2id$"), std::string::npos);
  // Nor is it in the log.
  EXPECT_EQ(testing::read_text(fx.data_dir / "updater.log").find(kRight), std::string::npos);

  ASSERT_TRUE(call("set_lock_minutes", {{"minutes", "5"}}));
  // Seven is refused and must leave the stored five alone, which the answer to switching the lock
  // on confirms below. Minutes go in as text and come back as a number.
  EXPECT_FALSE(call("set_lock_minutes", {{"minutes", "7"}}));
  EXPECT_EQ(fx.lock_sources->idle_limit(), std::nullopt);  // still off
  auto on = call("set_lock_preferences", {{"enabled", true}});
  ASSERT_TRUE(on) << on.error().text;
  EXPECT_EQ((*on)["enabled"], true);
  EXPECT_EQ((*on)["minutes"], 5);
  // The new limit reaches the running sources without a restart, and so does the switch: the
  // signal that follows locks at once.
  EXPECT_EQ(fx.lock_sources->idle_limit(), std::chrono::minutes(5));
  fx.lock_sources->say({LockSource::GnomeScreenSaver, true});
  ASSERT_TRUE(shell().locked());
  EXPECT_EQ(unlock(kRight)["unlocked"], true);
  // Another window's page cannot change the lock.
  EXPECT_FALSE(shell().call(kLockPage, "set_lock_preferences", Json{{"enabled", false}}));
  // The new passphrase has exactly eight characters and is repeated correctly, so what is refused
  // is the calling window and not the passphrase.
  EXPECT_FALSE(shell().call("setup", "set_lock_passphrase", Json{{"passphrase", "new one!"}, {"repeated", "new one!"}}));
}

}  // namespace
}  // namespace merivane
