#include "app/preferences_window.h"

#include <functional>

#include "app/app.h"
#include "app/autostart.h"
#include "app/menus.h"
#include "base/bundle_config.h"
#include "base/preferences.h"
#include "lock/lock_rules.h"
#include "lock/lock_settings.h"
#include "lock/passphrase.h"
#include "update/flow.h"
#include "util/log.h"

namespace merivane {

namespace {

// What the page is told of one section, and the name it is told under.
struct Section {
  const char* name;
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
  return Json{{"startAtLogin", starts_at_login()}, {"reopenWindows", p.flag("startup", "reopen_windows", true)}};
}

Json read_lock(App& app) {
  const PreferenceStore& p = app.preferences();
  int minutes = p.number(lock::kLockSection, "minutes", 10);
  // Whether a passphrase is set, never the hash itself: the page has no use for it.
  bool passphrase_set = lock::is_passphrase_hash(p.text(lock::kLockSection, "passphrase_hash"));
  return Json{{"enabled", p.flag(lock::kLockSection, "enabled", false) && passphrase_set},
              {"minutes", lock::is_lock_minutes(minutes) ? minutes : 10},
              {"passphraseSet", passphrase_set},
              {"atStart", p.flag(lock::kLockSection, "at_start", false)}};
}

const Section kSections[] = {
    {"updates", read_updates},
    {"startup", read_startup},
    {"lock", read_lock},
};

Json read_section(App& app, std::string_view name) {
  for (const auto& s : kSections)
    if (name == s.name) return s.read(app);
  return Json::object();
}

// The choices a call gave, under the store's keys; absent ones are left
// as they are.
Json given(const CommandArgs& args, std::initializer_list<std::pair<const char*, const char*>> keys) {
  Json values = Json::object();
  for (const auto& [arg, key] : keys)
    if (auto v = args.flag(arg)) values[key] = *v;
  return values;
}

}  // namespace

void open_preferences(App& app) {
  Shell& shell = app.shell();
  if (!shell.has_window(kPreferencesLabel)) {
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

void register_preferences_commands(App& app, Commands& commands) {
  commands.add_for(kPreferencesLabel, "get_preferences", {}, [&app](const CommandArgs&) -> Result<Json> {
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
                     app.menu_changes().refresh();
                     return read_section(app, "updates");
                   });
  commands.add_for(kPreferencesLabel, "set_startup_preferences",
                   {{"startAtLogin", ArgType::OptFlag}, {"reopenWindows", ArgType::OptFlag}},
                   [&app](const CommandArgs& args) -> Result<Json> {
                     // The entry in the autostart folder is the choice itself:
                     // the desktop's own settings may remove it too.
                     if (auto on = args.flag("startAtLogin"))
                       if (auto st = set_start_at_login(*on); !st) return fail(st.error());
                     Json values = given(args, {{"reopenWindows", "reopen_windows"}});
                     if (auto st = app.preferences().set("startup", values); !st) return fail(st.error());
                     return read_section(app, "startup");
                   });
  // The passphrase is hashed here and goes nowhere else: not to the log,
  // not back to the page.
  commands.add_for(kPreferencesLabel, "set_lock_passphrase",
                   {{"passphrase", ArgType::Text}, {"repeated", ArgType::Text}},
                   [&app](const CommandArgs& args) -> Result<Json> {
                     if (auto problem = lock::passphrase_problem(args.text("passphrase"), args.text("repeated")))
                       return fail(*problem);
                     auto hash = lock::hash_passphrase(args.text("passphrase"));
                     if (!hash) return fail(hash.error());
                     if (auto st = app.preferences().set(lock::kLockSection, Json{{"passphrase_hash", *hash}}); !st)
                       return fail(st.error());
                     app.lock().settings_changed();
                     return read_section(app, lock::kLockSection);
                   });
  commands.add_for(kPreferencesLabel, "set_lock_preferences",
                   {{"enabled", ArgType::OptFlag}, {"atStart", ArgType::OptFlag}},
                   [&app](const CommandArgs& args) -> Result<Json> {
                     Json values = given(args, {{"enabled", "enabled"}, {"atStart", "at_start"}});
                     if (values.value("enabled", false) &&
                         !lock::is_passphrase_hash(app.preferences().text(lock::kLockSection, "passphrase_hash")))
                       return fail("Set a passphrase first: type it twice, then choose Set passphrase.");
                     if (auto st = app.preferences().set(lock::kLockSection, values); !st) return fail(st.error());
                     app.lock().settings_changed();
                     return read_section(app, lock::kLockSection);
                   });
  commands.add_for(kPreferencesLabel, "set_lock_minutes", {{"minutes", ArgType::Text}},
                   [&app](const CommandArgs& args) -> Result<Json> {
                     int minutes = 0;
                     for (int choice : lock::kLockMinutes)
                       if (args.text("minutes") == std::to_string(choice)) minutes = choice;
                     if (minutes == 0) return fail("Choose 1, 5, 10, 15 or 30 minutes.");
                     if (auto st = app.preferences().set(lock::kLockSection, Json{{"minutes", minutes}}); !st)
                       return fail(st.error());
                     app.lock().settings_changed();
                     return read_section(app, lock::kLockSection);
                   });
}

}  // namespace merivane
