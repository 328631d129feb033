#include "update/updater.h"

#include "shell/build_config.h"
#include "update/endpoint.h"

namespace merivane {

UpdaterConfig updater_config_from_build() {
  UpdaterConfig c;
  c.endpoint = build::kUpdateEndpoint;
  c.pubkey = build::kUpdatePubkey;
  c.current_version = build::kVersion;
  c.os = std::string(build_os());
  c.arch = std::string(build_arch());
  c.bundle_kind = build::kBundleKind;
  return c;
}

bool updater_configured(const UpdaterConfig& config) { return !config.endpoint.empty() && !config.pubkey.empty(); }

Result<Updater> Updater::build(UpdaterConfig config) {
  if (config.endpoint.empty()) return fail("no update endpoint is configured");
  if (config.pubkey.empty()) return fail("no update public key is configured");
  EndpointVars vars{config.current_version, config.os, config.arch,
                    config.bundle_kind.empty() ? std::string("app") : config.bundle_kind};
  std::string url = substitute_endpoint(config.endpoint, vars);
  if (auto st = require_https_url(url, "The update endpoint"); !st) return fail(st.error());
  if (auto v = parse_semver(config.current_version); !v) return fail("The running version is invalid: " + v.error());
  auto key = decode_minisign_public_key(config.pubkey);
  if (!key) return fail(key.error());
  return Updater(std::move(config), std::move(url), *key);
}

HttpsOptions Updater::https_options() const {
  HttpsOptions o;
  o.ca_file = config_.ca_file;
  o.stop = config_.stop;
  o.user_agent = "Merivane/" + config_.current_version;
  return o;
}

Result<std::optional<Update>> Updater::check() const {
  auto response = https_get(url_, "application/json", https_options());
  if (!response) return fail("Could not reach the update server: " + response.error());
  if (response->status == 204) return std::optional<Update>{};
  // With a single endpoint, any other status than 2xx means no endpoint
  // produced a manifest.
  if (response->status < 200 || response->status > 299)
    return fail("Could not fetch a valid release JSON from the remote");
  auto manifest = parse_manifest(response->body);
  if (!manifest) return fail(manifest.error());
  // Validated when the updater was built.
  SemVer running = *parse_semver(config_.current_version);
  if (!(manifest->version > running)) return std::optional<Update>{};
  auto entry = select_entry(*manifest, platform_keys(config_.os, config_.arch, config_.bundle_kind));
  if (!entry) return fail(entry.error());
  return std::optional<Update>(Update{manifest->version_text, std::move(*entry)});
}

Status Updater::download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                     const std::function<void()>& on_finished) const {
  if (auto st = require_https_url(update.entry.url, "The download URL"); !st) return st;
  // A malformed signature is refused before anything is fetched.
  auto signature = decode_minisign_signature(update.entry.signature);
  if (!signature) return fail(signature.error());

  auto response = https_get(update.entry.url, "application/octet-stream", https_options(), on_chunk);
  if (!response) return fail("Could not download the update: " + response.error());
  if (response->status < 200 || response->status > 299)
    return fail("Download request failed with status: " + std::to_string(response->status));
  if (on_finished) on_finished();

  if (auto st = verify_minisign(key_, *signature, response->body); !st) return st;

  InstallOptions options;
  options.privileged_runner = config_.privileged_runner;
  if (config_.install) {
    options.target = *config_.install;
  } else {
    auto location = locate_running_install();
    if (!location) return fail(location.error());
    options.target = *location;
  }
  return install_archive(response->body, options);
}

}  // namespace merivane
