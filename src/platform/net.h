#pragma once
#include <chrono>
#include <cstdint>

namespace merivane {

// Long enough for any live server on loopback to accept, short enough that
// a listener that never accepts (a full accept queue drops the handshake)
// holds the caller only briefly.
inline constexpr std::chrono::milliseconds kProbeLimit{400};

// Opens a TCP connection to 127.0.0.1:port and closes it at once. True when
// something accepted it within `limit`.
bool probe_loopback(uint16_t port, std::chrono::milliseconds limit = kProbeLimit);

}  // namespace merivane
