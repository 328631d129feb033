#pragma once
// The application's updater: check the endpoint for a newer signed release,
// download it, verify its minisign signature and install it in place.
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "update/https_client.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "util/result.h"

namespace merivane {

struct UpdaterConfig {
  // One HTTPS address; may hold the template variables of substitute_endpoint.
  std::string endpoint;
  // Base64 text of a minisign public-key file.
  std::string pubkey;
  std::string current_version;
  std::string os;           // platform key and {{target}}
  std::string arch;         // platform key and {{arch}}
  std::string bundle_kind;  // platform key and {{bundle_type}}; empty counts as "app"
  // A transfer in progress ends with an error once this is requested.
  std::stop_token stop;
  // Trust anchors in place of the system's store. Never set by the shipped
  // application; tests point it at a certificate made for a local server.
  std::string ca_file;
  // Where the update goes; nothing: the running executable's install.
  std::optional<InstallLocation> install;
  std::string privileged_runner = "pkexec";
};

// The configuration fixed by the build settings, for this binary.
UpdaterConfig updater_config_from_build();

// True when the build carries both an endpoint and a public key.
bool updater_configured(const UpdaterConfig& config);

struct Update {
  std::string version;  // as offered, leading v's dropped
  PlatformEntry entry;
};

class Updater {
 public:
  // Substitutes and checks the endpoint (https only) and parses the public
  // key. The error text follows "Updater unavailable: ".
  [[nodiscard]] static Result<Updater> build(UpdaterConfig config);

  // Nothing when the server has no newer release for this build. The error
  // text follows "Update check failed: ".
  [[nodiscard]] Result<std::optional<Update>> check() const;

  // Downloads the update (progress through the callbacks), verifies it and
  // installs it; nothing is written before the signature holds. The error
  // text follows "Install failed: ".
  [[nodiscard]] Status download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                            const std::function<void()>& on_finished) const;

 private:
  Updater(UpdaterConfig config, std::string url, MinisignPublicKey key)
      : config_(std::move(config)), url_(std::move(url)), key_(key) {}
  HttpsOptions https_options() const;

  UpdaterConfig config_;
  std::string url_;
  MinisignPublicKey key_;
};

}  // namespace merivane
