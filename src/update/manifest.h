#pragma once
// The release manifest the update server returns, the platform keys this
// build looks for, and picking the entry to download. Pure functions, no I/O.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/version.h"
#include "util/result.h"

namespace merivane {

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of a whole minisign signature file
};

struct Manifest {
  SemVer version;
  std::string version_text;  // as the server wrote it, leading v's dropped
  std::optional<std::string> notes;
  std::optional<int64_t> pub_date;  // seconds since the Unix epoch, UTC
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Parses the manifest body. Unknown keys are ignored; a key that is present
// with the wrong type, an unparsable version or pub_date, or a malformed
// platform entry makes the whole manifest invalid.
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view body);

// An RFC 3339 date-time ("2024-05-01T12:30:00Z", "...T12:30:00.5+02:00",
// 't' or a space in place of 'T', 'z' in place of 'Z') as seconds since the
// Unix epoch. Ranges are checked, leap years included; a leap second (60) is
// accepted and counts as the next second.
[[nodiscard]] Result<int64_t> parse_rfc3339(std::string_view text);

// The keys tried for this build, in order: "<os>-<arch>-<kind>", "<os>-<arch>".
// An empty kind counts as "app".
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view kind);

// The operating system and processor names this binary was built for
// ("linux"/"darwin", "x86_64"/"aarch64"/...).
std::string_view build_os();
std::string_view build_arch();

// The download for this build: the first platform key found in `platforms`,
// or, without `platforms`, the top-level url and signature.
[[nodiscard]] Result<PlatformEntry> select_entry(const Manifest& manifest, const std::vector<std::string>& keys);

}  // namespace merivane
