#pragma once
#include <chrono>
#include <cstdint>

#include "util/result.h"

namespace merivane {

// Long enough for any live server on loopback to accept, short enough that
// a listener that never accepts (a full accept queue drops the handshake)
// holds the caller only briefly.
inline constexpr std::chrono::milliseconds kProbeLimit{400};

// Opens a TCP connection to 127.0.0.1:port and closes it at once. True when
// something accepted it within `limit`.
bool probe_loopback(uint16_t port, std::chrono::milliseconds limit = kProbeLimit);

// A listening TCP socket on 127.0.0.1:port (close-on-exec, blocking), or why
// the system would not give one (the port taken, most often).
Result<int> listen_loopback(uint16_t port);

}  // namespace merivane
