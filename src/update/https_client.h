#pragma once
// HTTPS GET on libcurl for the updater: certificate and host-name checks
// always on, https only (redirects included).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/result.h"

namespace merivane {

struct HttpsOptions {
  // A PEM file of trust anchors to use instead of the system's store. The
  // shipped application never sets it; tests use it to trust a local server.
  std::string ca_file;
  std::chrono::seconds connect_timeout{30};
  // The whole transfer, connection included, ends after this long.
  std::chrono::seconds total_timeout{300};
  // A transfer slower than `low_speed_bytes` per second for `stall_timeout`
  // is abandoned.
  std::chrono::seconds stall_timeout{60};
  long low_speed_bytes = 1024;
  // The largest body accepted: a larger Content-Length is refused before
  // the body is read, and a body without one is cut off once it grows past.
  uint64_t max_body_bytes = 1 << 20;
  std::string user_agent;
  // The transfer ends with an error soon after this is requested.
  std::stop_token stop;
};

struct HttpsResponse {
  long status = 0;
  std::string body;
};

// Called once per received piece of a 2xx body with that piece's size and
// the Content-Length, when the server sent one.
using ChunkCallback = std::function<void(uint64_t chunk, std::optional<uint64_t> total)>;

// One GET with the given Accept header. A transport failure (connection,
// TLS, timeout) is an error with libcurl's description, and a body over the
// limit one with the code EFBIG; every HTTP status is a response. A libcurl
// that refuses one of the settings (too old for the https-only rules, say)
// is an error before anything is sent.
[[nodiscard]] Result<HttpsResponse> https_get(const std::string& url, std::string_view accept,
                                             const HttpsOptions& options, const ChunkCallback& on_chunk = {});

}  // namespace merivane
