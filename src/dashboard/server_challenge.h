#pragma once
// Telling our dashboard server from another program on its port by what it
// knows: a server started with this run's secret answers a nonce with
// HMAC-SHA256(secret, nonce), which no other program can. A back end that
// knows nothing of the challenge is recognised by its process instead
// (dashboard/server_identity.h).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "dashboard/server_identity.h"

namespace merivane {

inline constexpr const char* kIdentityPath = "/.well-known/merivane-identity";

enum class ServerIdentity {
  Ours,         // the right answer
  NotOurs,      // an answer, and a wrong one
  Unsupported,  // no such endpoint (or an answer that is no answer to it)
  Unknown,      // nothing within the limit, or nobody listening
};

// Asks whoever listens on 127.0.0.1:`port`, within `limit` overall.
ServerIdentity challenge_server(uint16_t port, const std::string& secret,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(800));

// The answer's expected text for a nonce, in lower-case hex.
std::string identity_answer(const std::string& secret, const std::string& nonce);

// Who holds the dashboard port. The challenge decides when the back end
// answers it (so an unreadable process table does not matter then);
// otherwise the process check does (check_port_owner).
PortCheck identify_port_holder(const std::filesystem::path& data_dir, std::optional<pid_t> our_leader,
                               const std::string& secret, bool holds_port = false);

}  // namespace merivane
