/*
 * Makes and checks Argon2id hashes through libsodium, which both operations start on first use; if
 * it cannot start, hashing returns an error and matching returns false.
 */
#include "lock/passphrase.h"

#include <sodium.h>

namespace merivane::lock {

namespace {

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::string> hash_passphrase(std::string_view passphrase) {
  if (!sodium_ready()) return fail("Could not prepare the passphrase's hash: libsodium did not start");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, passphrase.data(), passphrase.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return fail("Could not hash the passphrase: not enough memory");
  return std::string(out);
}

bool passphrase_matches(std::string_view hash, std::string_view passphrase) {
  if (!sodium_ready() || !is_passphrase_hash(hash)) return false;
  // The library wants a terminated string of at most its own size.
  std::string stored(hash);
  return crypto_pwhash_str_verify(stored.c_str(), passphrase.data(), passphrase.size()) == 0;
}

bool is_passphrase_hash(std::string_view text) {
  // crypto_pwhash_STRBYTES counts the terminating NUL, hence "<"; an embedded NUL would cut
  // c_str() short in passphrase_matches.
  return text.starts_with("$argon2id$") && text.size() < crypto_pwhash_STRBYTES &&
         text.find('\0') == std::string_view::npos;
}

}  // namespace merivane::lock
