#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

namespace merivane {

// Opens a TCP connection to 127.0.0.1:port and closes it at once. True when
// something accepted it. With no limit the connect blocks as long as the
// system lets it (on loopback a refusal is immediate).
bool probe_loopback(uint16_t port,
                    std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace merivane
