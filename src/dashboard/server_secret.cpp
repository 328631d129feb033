#include "dashboard/server_secret.h"

#include <sodium.h>

#include <array>

#include "base/bundle_config.h"
#include "dashboard/dashboard.h"
#include "base/commands.h"
#include "util/log.h"

namespace merivane {

std::string new_server_secret() {
  // A repeated call returns 1, which is no failure; an empty result makes spawn_server give up.
  if (sodium_init() < 0) return {};
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Two digits for each of 32 bytes, plus sodium's terminating null, which the returned string
  // leaves out.
  std::array<char, 2 * 32 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return std::string(hex.data(), 2 * 32);
}

std::string Dashboard::server_secret() const {
  return state_ == ServerState::Serving ? secret_ : std::string();
}

void Dashboard::plant_secret_then(std::function<void()> then) {
  std::string secret = server_secret();
  // The cookie must be in place before a dashboard page is requested, or its
  // first load is refused; the windows open once WebKit has taken it. A
  // service worker another program registered for the dashboard's origin
  // while the server was away goes first: it would answer every page.
  s_.shell.forget_service_workers([this, secret, then = std::move(then)]() mutable {
    if (secret.empty()) {
      then();
      return;
    }
    s_.shell.set_dashboard_cookie(kServerSecretCookie, secret, {kDashboardHost},
                                  [then = std::move(then)](Status st) {
                                    if (!st)
                                      shell_diag("The dashboard windows' pass could not be set: " + st.error().text);
                                    then();
                                  });
  });
}

void register_secret_commands(Commands& commands, Dashboard& dashboard) {
  commands.add("dashboard_secret", {}, [&dashboard](const CommandArgs&) -> Result<Json> {
    std::string secret = dashboard.server_secret();
    if (secret.empty()) return Json{{"secret", nullptr}};
    return Json{{"secret", secret}};
  });
}

}  // namespace merivane
