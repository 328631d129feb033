#pragma once
// The dashboard server before the App exists. Starting, watching and
// retrying it afterwards is the Dashboard's (dashboard/dashboard.h).
#include <filesystem>
#include <memory>
#include <string>

namespace merivane {

struct ServerSlot;

// A file of this name in the back end's resources declares that its server
// takes the dashboard port's listening socket as fd 3 (LISTEN_FDS and
// LISTEN_PID, as socket activation passes them) instead of binding the port.
inline constexpr const char* kTakesListeningSocket = "takes_listening_socket";

// A normal start needs the server, and starting it takes as long as setting
// up the toolkit and the web views: it starts beside them, on a thread of the
// slot's (the stale group's sweep and the spawn), and the server worker waits
// for that thread and takes its server as its first attempt. On failure to
// spawn the slot stays empty and the worker starts the server as usual.
void start_server_ahead(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                        ServerSlot& slot);

// Ends a server started ahead when the application goes no further.
void stop_server_started_ahead(const std::filesystem::path& data_dir, ServerSlot& slot);

}  // namespace merivane
