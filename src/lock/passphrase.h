#pragma once
// The lock's passphrase, kept only as an Argon2id hash (libsodium's
// crypto_pwhash_str). The passphrase itself is never logged or written.
#include <string>
#include <string_view>

#include "util/result.h"

namespace merivane::lock {

// A new hash of `passphrase` with a salt of its own. Slow on purpose (a few
// tenths of a second and 64 MiB): not on the main thread.
[[nodiscard]] Result<std::string> hash_passphrase(std::string_view passphrase);
// Whether `passphrase` is the one `hash` was made from. False for anything
// that is not such a hash. Slow like hash_passphrase.
[[nodiscard]] bool passphrase_matches(std::string_view hash, std::string_view passphrase);
// Whether `text` has the form of a hash hash_passphrase makes.
[[nodiscard]] bool is_passphrase_hash(std::string_view text);

}  // namespace merivane::lock
