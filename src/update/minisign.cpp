/*
 * Reads minisign keys and signatures from text and checks data against them. The decode functions
 * remove an outer base64 layer and hand the text inside to the matching file parser, which checks
 * line count, comment prefixes and byte lengths as it fills the fields. verify_minisign takes both
 * parsed structs and checks first the signature over the data or its hash, then the global
 * signature over that signature and the trusted comment. The first check that fails ends the work,
 * with its reason in the result.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "util/text_lines.h"

namespace merivane {

namespace {

// The file's lines, also when its last line ends in a carriage return with
// no line feed after it (a file saved on Windows and then cut).
std::vector<std::string_view> file_lines(std::string_view text) {
  auto lines = split_lines(text);
  // A carriage return left here would make the strict decoding of the last base64 line fail.
  if (!lines.empty() && lines.back().ends_with('\r')) lines.back().remove_suffix(1);
  return lines;
}

// Both prefixes include the space after the colon, so what follows them is exactly the comment's
// text.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Strict base64 (standard alphabet, padding required, nothing ignored).
// Empty optional when the text is not exactly `size` bytes of base64.
bool decode_exact(std::string_view b64, uint8_t* out, size_t size, const char* ignore = nullptr) {
  if (b64.empty()) return false;
  size_t len = 0;
  const char* end = nullptr;
  // With `end` given, sodium stops at the first foreign character and still returns 0, so success
  // alone does not mean the whole text was read; the return below compares `end` for that. Text
  // that decodes to more than `size` bytes fails here, shorter text fails on `len`.
  if (sodium_base642bin(out, size, b64.data(), b64.size(), ignore, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  return len == size && end == b64.data() + b64.size();
}

// `what` begins the error message. The buffer is never too small: every full group of 4 characters
// gives 3 bytes and the extra 3 cover a partial group, so 10 characters get 2 * 3 + 3 = 9 bytes.
Result<std::string> decode_outer(std::string_view b64, const char* what) {
  // Transport form: tolerate whitespace around and inside the base64, as
  // base64 tools wrap long lines.
  std::vector<uint8_t> buf(b64.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (b64.empty() || sodium_base642bin(buf.data(), buf.size(), b64.data(), b64.size(), " \t\r\n", &len, &end,
                                       sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    return fail(std::string(what) + " is not valid base64");
  return std::string(reinterpret_cast<const char*>(buf.data()), len);
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key_file(std::string_view text) {
  auto bad = [](const char* why) { return fail(std::string("Invalid minisign public key: ") + why); };
  auto lines = file_lines(text);
  if (lines.size() != 2) return bad("expected a comment line and a key line");
  if (!lines[0].starts_with(kUntrusted)) return bad("the first line is not an untrusted comment");
  std::array<uint8_t, 42> raw{};
  if (!decode_exact(lines[1], raw.data(), raw.size())) return bad("the key line is not 42 bytes of base64");
  // A key file has only the "Ed" mark, also when the signatures made with it are prehashed; the
  // choice between the two is read from the signature.
  if (raw[0] != 'E' || raw[1] != 'd') return bad("unsupported signature algorithm");
  MinisignPublicKey key;
  // The 42 bytes are 2 of algorithm, 8 of key id (from offset 2) and 32 of key (from offset 10).
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature_file(std::string_view text) {
  auto bad = [](const char* why) { return fail(std::string("Invalid minisign signature: ") + why); };
  auto lines = file_lines(text);
  if (lines.size() != 4) return bad("expected four lines");
  if (!lines[0].starts_with(kUntrusted)) return bad("the first line is not an untrusted comment");
  std::array<uint8_t, 74> raw{};
  if (!decode_exact(lines[1], raw.data(), raw.size())) return bad("the signature line is not 74 bytes of base64");
  MinisignSignature sig;
  if (raw[0] == 'E' && raw[1] == 'd') {
    sig.algorithm = MinisignAlgorithm::Legacy;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    sig.algorithm = MinisignAlgorithm::Prehashed;
  } else {
    return bad("unsupported signature algorithm");
  }
  // Same layout as the key line, with a 64-byte signature from offset 10: 2 + 8 + 64 = 74.
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  if (!lines[2].starts_with(kTrusted)) return bad("the third line is not a trusted comment");
  // Kept byte for byte, since the global signature covers this text; trimming it would make
  // verification fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (!decode_exact(lines[3], sig.global_signature.data(), sig.global_signature.size()))
    return bad("the global signature is not 64 bytes of base64");
  return sig;
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text) {
  auto text = decode_outer(base64_text, "The update public key");
  if (!text) return fail(text.error());
  return parse_minisign_public_key_file(*text);
}

Result<MinisignSignature> decode_minisign_signature(std::string_view base64_text) {
  auto text = decode_outer(base64_text, "The update signature");
  if (!text) return fail(text.error());
  return parse_minisign_signature_file(*text);
}

std::string minisign_key_id_text(const MinisignKeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  // Runs from the last byte to the first, because the number is little-endian: bytes 01 02 ... 08
  // print as "0807060504030201". The test comes before the decrement, so the unsigned index ends
  // after 0 without wrapping into the loop.
  for (size_t i = id.size(); i-- > 0;) {
    s += kHex[id[i] >> 4];
    s += kHex[id[i] & 15];
  }
  return s;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative value is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return fail("The signature could not be checked: libsodium failed to initialise");
  // Compared before any cryptography, so that a signature by another key gets a message naming
  // both ids instead of a plain mismatch.
  if (sig.key_id != key.key_id)
    return fail("The update is signed with another key (key ID " + minisign_key_id_text(sig.key_id) +
                ", expected " + minisign_key_id_text(key.key_id) + ")");
  const auto* msg = reinterpret_cast<const unsigned char*>(data.data());
  int ok;
  if (sig.algorithm == MinisignAlgorithm::Prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    // No key is passed, which gives plain BLAKE2b. The output length is part of what BLAKE2b
    // hashes, so a length other than 64 would give a different digest, not a shortened one.
    crypto_generichash(hash.data(), hash.size(), msg, data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig.signature.data(), msg, data.size(), key.key.data());
  }
  if (ok != 0) return fail("The update's signature does not match its contents");
  // Starting with the signature's own bytes ties the comment to this one signature: a comment
  // taken from another signature file fails below.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return fail("The update signature's trusted comment does not match its global signature");
  return {};
}

}  // namespace merivane
