/*
 * Finds, downloads and installs newer releases of the program. build() turns a configuration into
 * an Updater only once its endpoint, key and version have passed their checks, and the other
 * methods rely on that. Control then runs from check(), which yields an Update, through
 * download_verified(), which yields the archive's bytes, to install(). Each step is const and
 * leaves nothing in the object, so the caller carries the results from one to the next. install()
 * does not look at the signature again: hand it only what download_verified() returned.
 */
#include "update/updater.h"

#include <algorithm>

#include "base/build_config.h"
#include "update/endpoint.h"
#include "update/version.h"

namespace merivane {

// The stop token, the install target, the refused version and the timeouts keep their defaults
// here; a caller that needs them sets them before build().
UpdaterConfig updater_config_from_build() {
  UpdaterConfig c;
  c.endpoint = build::kUpdateEndpoint;
  c.pubkey = build::kUpdatePubkey;
  c.current_version = build::kVersion;
  c.os = std::string(build_os());
  c.arch = std::string(build_arch());
  c.bundle_kind = build::kBundleKind;
  c.ca_file = build::kUpdateTestCaFile;
  // The build setting is in MiB, so 512 becomes 512 << 20 = 536870912 bytes.
  c.max_archive_bytes = build::kUpdateMaxArchiveMiB << 20;
  return c;
}

// Looks only at whether both are present; build() may still refuse them as malformed.
bool updater_configured(const UpdaterConfig& config) { return !config.endpoint.empty() && !config.pubkey.empty(); }

Result<Updater> Updater::build(UpdaterConfig config) {
  if (config.endpoint.empty()) return fail("no update endpoint is configured");
  if (config.pubkey.empty()) return fail("no update public key is configured");
  // An empty bundle kind becomes "app" in the address only; the stored configuration keeps it
  // empty, and platform_keys() gets it that way.
  EndpointVars vars{config.current_version, config.os, config.arch,
                    config.bundle_kind.empty() ? std::string("app") : config.bundle_kind};
  std::string url = substitute_endpoint(config.endpoint, vars);
  // Checked after substitution, so that the text tested is the very address check() will fetch.
  if (auto st = require_https_url(url, "The update endpoint"); !st) return fail(st.error());
  // This check is also what lets download_verified() dereference the parsed running version
  // without testing it.
  if (auto v = parse_semver(config.current_version); !v) return fail("The running version is invalid: ", v.error());
  auto key = decode_minisign_public_key(config.pubkey);
  if (!key) return fail(key.error());
  return Updater(std::move(config), std::move(url), *key);
}

// Both kinds of transfer share the stop token, the CA file and the stall limit; only the size
// limit and the total time differ between a manifest and an archive.
HttpsOptions Updater::https_options(uint64_t max_bytes, std::chrono::seconds total) const {
  HttpsOptions o;
  o.ca_file = config_.ca_file;
  o.stop = config_.stop;
  o.user_agent = "Merivane/" + config_.current_version;
  o.max_body_bytes = max_bytes;
  o.total_timeout = total;
  o.stall_timeout = config_.stall_timeout;
  return o;
}

// Walks the comment one tab-separated field at a time and ignores names it does not know. In
// "timestamp:5<tab>version:1.2.0<tab>platform:x", the first field is passed over and the other two
// are kept.
Status check_signed_release(std::string_view comment, std::string_view version, std::string_view platform,
                            const std::vector<std::string>& keys) {
  std::optional<std::string_view> signed_version, signed_platform;
  size_t start = 0;
  while (start <= comment.size()) {
    size_t tab = comment.find('\t', start);
    std::string_view field =
        comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    // A field named twice is ambiguous; refuse rather than pick one.
    if (field.starts_with("version:")) {
      if (signed_version) return fail("The update's signature names more than one version");
      // 8 is the length of "version:", as 9 below is that of "platform:"; the views point into the
      // comment and copy nothing.
      signed_version = field.substr(8);
    } else if (field.starts_with("platform:")) {
      if (signed_platform) return fail("The update's signature names more than one platform");
      signed_platform = field.substr(9);
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // Without this, a signature that leaves out either field would reach the comparisons below with
  // nothing to compare.
  if (!signed_version || !signed_platform)
    return fail("The update's signature does not name its version and platform");
  // Compared as text, not by precedence: "1.2.0+a" does not pass for "1.2.0", though the two rank
  // equal. The signed text is cut to 64 characters to keep the message short.
  if (*signed_version != version)
    return fail("The update is signed as version " + std::string(*signed_version).substr(0, 64) +
                ", not the offered v" + std::string(version));
  // With no platform given, the entry served every key of this build, so a signature for one of
  // them will do. `keys` must not be empty then, as the message below names the first.
  bool platform_ok = platform.empty() ? std::find(keys.begin(), keys.end(), *signed_platform) != keys.end()
                                      : *signed_platform == platform;
  if (!platform_ok)
    return fail("The update is signed for the platform " + std::string(*signed_platform).substr(0, 64) +
                ", not " + (platform.empty() ? keys.front() : std::string(platform)));
  return {};
}

// With 1.2.0 running and 1.3.0 refused, 1.3.0 is turned down and 1.3.1 is offered. Leading v's are
// dropped from all three before parsing.
bool worth_offering(std::string_view offered, std::string_view running, std::string_view refused) {
  auto o = parse_semver(strip_leading_v(offered));
  auto r = parse_semver(strip_leading_v(running));
  if (!o || !r || !(*o > *r)) return false;
  if (refused.empty()) return true;
  auto gone_back_from = parse_semver(strip_leading_v(refused));
  return !gone_back_from || *o > *gone_back_from;
}

// One request, answered in three ways: an update, nothing to offer, or an error. An older or
// refused release counts as nothing to offer, not as a failure.
Result<std::optional<Update>> Updater::check() const {
  auto response = https_get(url_, "application/json", https_options(config_.max_manifest_bytes, config_.check_timeout));
  // EFBIG means the server answered with more than the limit, so it must not be reported as
  // unreachable.
  if (!response)
    return fail(response.error().code == EFBIG
                    ? "The release JSON could not be read: " + response.error().text
                    : "Could not reach the update server: " + response.error().text);
  if (response->status == 204) return std::optional<Update>{};
  // With a single endpoint, any other status than 2xx means no endpoint
  // produced a manifest.
  if (response->status < 200 || response->status > 299)
    return fail("Could not fetch a valid release JSON from the remote");
  auto manifest = parse_manifest(response->body);
  if (!manifest) return fail(manifest.error());
  // Decided before an entry is looked for, so a manifest that lacks this platform is an error only
  // when its version would be offered.
  if (!worth_offering(manifest->version_text, config_.current_version, config_.refused_version))
    return std::optional<Update>{};
  auto keys = platform_keys(config_.os, config_.arch, config_.bundle_kind);
  auto entry = select_entry(*manifest, keys);
  if (!entry) return fail(entry.error());
  // Keeps the first of this build's keys that the manifest lists, in the order of platform_keys().
  // download_verified() then demands a signature naming exactly that key.
  std::string platform;
  if (manifest->platforms)
    for (const auto& k : keys)
      if (manifest->platforms->contains(k)) {
        platform = k;
        break;
      }
  return std::optional<Update>(Update{manifest->version_text, std::move(*entry), std::move(platform)});
}

// Runs the cheap checks on address, version and signed comment first, and fetches the archive only
// when they all pass. The archive stays in memory throughout.
Result<std::string> Updater::download_verified(const Update& update, const ChunkCallback& on_chunk,
                                               const std::function<void()>& on_finished) const {
  if (auto st = require_https_url(update.entry.url, "The download URL"); !st) return fail(st.error());
  // Only ever forward: the running version was validated when the updater
  // was built.
  auto offered = parse_semver(update.version);
  // The Update comes from the caller, so its version is compared again here and not taken over
  // from check().
  if (!offered) return fail(offered.error());
  if (!(*offered > *parse_semver(config_.current_version)))
    return fail("The offered v" + update.version + " is not newer than the running v" + config_.current_version);
  // A malformed signature, or one made for another version or platform, is
  // refused before anything is fetched; the trusted comment's own signature
  // is checked with the rest once the archive is here.
  auto signature = decode_minisign_signature(update.entry.signature);
  if (!signature) return fail(signature.error());
  if (auto st = check_signed_release(signature->trusted_comment, update.version, update.platform,
                                     platform_keys(config_.os, config_.arch, config_.bundle_kind));
      !st)
    return fail(st.error());

  auto response = https_get(update.entry.url, "application/octet-stream",
                            https_options(config_.max_archive_bytes, config_.download_timeout), on_chunk);
  if (!response) return fail("Could not download the update: ", response.error());
  if (response->status < 200 || response->status > 299)
    return fail("Download request failed with status: " + std::to_string(response->status));
  // Called once the whole body has arrived with a 2xx status, but before the signature is
  // verified; it does not mean the update is good to install.
  if (on_finished) on_finished();

  // The body leaves this method only past this point; on a mismatch it is dropped and the caller
  // gets just the error.
  if (auto st = verify_minisign(key_, *signature, response->body); !st) return fail(st.error());
  return std::move(response->body);
}

// A configured location wins; otherwise the install is looked up afresh at each call.
Result<InstallLocation> Updater::install_location() const {
  if (config_.install) return *config_.install;
  return locate_running_install();
}

Status Updater::install(std::string_view archive, bool with_administrator) const {
  auto location = install_location();
  if (!location) return fail(location.error());
  InstallOptions options;
  options.target = *location;
  if (!with_administrator) {
    // Clearing the default runner keeps this path from asking for a password; the caller has to
    // ask for the administrator's path explicitly.
    options.privileged_runner.clear();
    return install_archive(archive, options);
  }
  options.privileged_runner = config_.privileged_runner;
  return install_archive_as_administrator(archive, options);
}

}  // namespace merivane
