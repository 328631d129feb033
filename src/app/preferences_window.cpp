#include "app/preferences_window.h"

#include <functional>

#include "app/app.h"
#include "app/autostart.h"
#include "app/menus.h"
#include "base/bundle_config.h"
#include "base/preferences.h"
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

const Section kSections[] = {
    {"updates", read_updates},
    {"startup", read_startup},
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
}

}  // namespace merivane
