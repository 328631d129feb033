#pragma once
// The secret that keeps the dashboard server to the application's own
// windows. Every server start gets a new one: it reaches the server in its
// environment (never its command line, never a file), the dashboard windows
// as a session cookie, and the setup page on request. Other accounts on the
// computer reach the loopback port too; without the secret they are refused.
#include <string>

namespace merivane {

class Dashboard;

class Commands;

inline constexpr const char* kServerSecretEnv = "MERIVANE_SERVER_SECRET";
inline constexpr const char* kServerSecretCookie = "merivane_session";

// 256 random bits as 64 lower-case hex digits. Empty only when the system's
// random source fails, which libsodium treats as fatal before that.
std::string new_server_secret();

// `dashboard_secret`: the running server's secret for the setup page, which
// sends it with its settings request ({"secret": text}, or null while no
// server of ours runs).
void register_secret_commands(Commands& commands, Dashboard& dashboard);

}  // namespace merivane
