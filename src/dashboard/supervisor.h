#pragma once
// Starts, watches and retries the dashboard server.
#include <filesystem>
#include <memory>
#include <string>

namespace merivane {

class App;
class ServerSlot;

// A normal start needs the server, and starting it takes as long as setting
// up the toolkit and the web views: it starts first, before the App exists,
// and the supervisor watches it as its first attempt. On failure to spawn the
// slot stays empty and the supervisor starts the server as usual.
void start_server_ahead(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                        ServerSlot& slot);

// Ends a server started ahead when the application goes no further.
void stop_server_started_ahead(const std::filesystem::path& data_dir, ServerSlot& slot);

// Starts a supervisor thread for the dashboard server and returns at once.
// The thread tries up to three times, waits for the port to answer, then
// opens the dashboard windows and hides the setup window, or reports
// "server-error". The server's child goes in the App's slot (App::server()).
// Any thread.
void launch_server_and_open(App& app, const std::filesystem::path& data_dir,
                            const std::filesystem::path& resource_dir);

// The failure report: a diagnostic line, "server-error" with `text`, and the
// setup window shown and focused (where its server-error screen is). Any
// thread.
void report_server_error(App& app, const std::string& text);

// Stops the running server (if any) and starts it again, as the credential
// paths do after storing a new key. Any thread.
void restart_server(App& app);

}  // namespace merivane
