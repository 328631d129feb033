#pragma once
// minisign public keys and signatures: strict parsing (no I/O) and
// verification with libsodium.
//
// Public-key file: an "untrusted comment: " line, then base64 of "Ed", an
// 8-byte key id and a 32-byte Ed25519 key. Signature file: an
// "untrusted comment: " line, base64 of the algorithm ("Ed": the signature
// covers the message; "ED": it covers the message's BLAKE2b-512 hash), the
// key id and a 64-byte signature; a "trusted comment: " line; base64 of a
// 64-byte global signature over the signature bytes followed by the trusted
// comment's text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace merivane {

using MinisignKeyId = std::array<uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<uint8_t, 32> key{};
};

enum class MinisignAlgorithm { Legacy, Prehashed };  // "Ed", "ED"

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
  MinisignKeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The text of a public-key file.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key_file(std::string_view text);
// The text of a signature file.
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature_file(std::string_view text);

// The forms the build setting and the manifest carry: base64 of the whole
// file (line breaks and spaces around the base64 are ignored).
[[nodiscard]] Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text);
[[nodiscard]] Result<MinisignSignature> decode_minisign_signature(std::string_view base64_text);

// The key id as minisign prints it: 16 upper-case hex digits of the
// little-endian number.
std::string minisign_key_id_text(const MinisignKeyId& id);

// Checks that `sig` was made by `key` over `data`, and that its trusted
// comment is the one signed. Thread-safe.
[[nodiscard]] Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                                     std::string_view data);

}  // namespace merivane
