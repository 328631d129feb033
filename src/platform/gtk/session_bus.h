#pragma once
// The desktop's session bus carries the tray, notifications and the settings
// portal. GTK and WebKit also wait on their first connection to it from the
// main thread, without a limit of their own.
#include <chrono>
#include <optional>
#include <string>

namespace merivane {

// Connects to the session bus once, with `limit` for each of two tries. A
// bus that accepted the connection but never answered would otherwise hold
// the first window back for good, with nothing said; such a bus is left out
// for this process and its children (DBUS_SESSION_BUS_ADDRESS becomes
// "disabled:", which fails at once), and the reason comes back. Nothing comes
// back when the bus answered or when there is none (that is known at once).
// Changes the environment: call it before any other thread starts.
std::optional<std::string> leave_out_silent_session_bus(std::chrono::milliseconds limit);

}  // namespace merivane
