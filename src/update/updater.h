#pragma once
// The application's updater: check the endpoint for a newer signed release,
// download it, verify its minisign signature and install it in place.
#include <chrono>
#include <cstdint>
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
  // A version the user went back from: it is not offered again, and neither
  // is anything older; empty when there is none.
  std::string refused_version;
  // Limits on what the servers may send and how long they may take.
  uint64_t max_manifest_bytes = 1 << 20;
  uint64_t max_archive_bytes = uint64_t{512} << 20;
  std::chrono::seconds check_timeout{60};
  std::chrono::seconds download_timeout{1800};
  // A transfer slower than 1 KiB/s for this long is abandoned.
  std::chrono::seconds stall_timeout{60};
};

// The configuration fixed by the build settings, for this binary.
UpdaterConfig updater_config_from_build();

// True when the build carries both an endpoint and a public key.
bool updater_configured(const UpdaterConfig& config);

// Whether `offered` is offered at all to a build running `running`, when
// the user went back from `refused` (empty: from nothing): only a version
// newer than both. A `refused` that is not a version refuses nothing; an
// `offered` or `running` that is not one is never offered. No I/O.
bool worth_offering(std::string_view offered, std::string_view running, std::string_view refused);

struct Update {
  std::string version;  // as offered, leading v's dropped
  PlatformEntry entry;
  // The platform key the entry was chosen by; empty for the manifest's
  // top-level url and signature, which serve every key of this build.
  std::string platform;
};

// Checks the signed trusted comment's "version:" and "platform:" fields
// (tab-separated "name:value" fields, as minisign writes "timestamp:" and
// "file:"): the version must be the one offered, the platform the key the
// download was chosen by (or, for `platform` empty, one of `keys`). This is
// what stops a server from offering an old signed archive as a new version
// or another platform's build. No I/O.
[[nodiscard]] Status check_signed_release(std::string_view trusted_comment, std::string_view version,
                                          std::string_view platform, const std::vector<std::string>& keys);

class Updater {
 public:
  // Substitutes and checks the endpoint (https only) and parses the public
  // key. The error text follows "Updater unavailable: ".
  [[nodiscard]] static Result<Updater> build(UpdaterConfig config);

  // Nothing when the server has no newer release for this build. The error
  // text follows "Update check failed: ".
  [[nodiscard]] Result<std::optional<Update>> check() const;

  // An update's two halves. The first downloads (progress through the
  // callbacks) and verifies, writing nothing, and returns the archive; the
  // second installs a verified archive, never through the privileged runner
  // unless `with_administrator` (then only through it). Error texts follow
  // "Install failed: ".
  [[nodiscard]] Result<std::string> download_verified(const Update& update, const ChunkCallback& on_chunk,
                                                      const std::function<void()>& on_finished) const;
  [[nodiscard]] Status install(std::string_view archive, bool with_administrator) const;
  // Where this updater installs.
  [[nodiscard]] Result<InstallLocation> install_location() const;

 private:
  Updater(UpdaterConfig config, std::string url, MinisignPublicKey key)
      : config_(std::move(config)), url_(std::move(url)), key_(key) {}
  HttpsOptions https_options(uint64_t max_bytes, std::chrono::seconds total) const;

  UpdaterConfig config_;
  std::string url_;
  MinisignPublicKey key_;
};

}  // namespace merivane
