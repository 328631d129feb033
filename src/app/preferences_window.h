#pragma once
// The Preferences window ("Preferences…" in the Merivane menu and the tray)
// and the commands its page calls. The page is a list of sections; a
// section is a block of preferences.html with its script, an entry in the
// section table of preferences_window.cpp (what get_preferences says of
// it) and the commands that change it, which only this window may call.
#include <filesystem>

#include "base/commands.h"

namespace merivane {

class App;

// Shows the one Preferences window, making it the first time, and brings
// it forward. Main thread.
void open_preferences(App& app);

// The menu's "Restore from backup…" with an encrypted backup chosen: the
// Preferences window at its Backups section, the backup remembered as the
// one to restore and the "Recovery key" field waiting for its key. Main
// thread.
void open_preferences_to_restore(App& app, const std::filesystem::path& backup);

// get_preferences and each section's commands. Called once, by the App.
void register_preferences_commands(App& app, Commands& commands);

}  // namespace merivane
