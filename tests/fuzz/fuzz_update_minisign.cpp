// minisign public-key and signature parsing (file text and the base64 forms)
// on arbitrary input; a parsed signature must never verify by chance.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/fuzz_support.h"
#include "update/minisign.h"

using namespace merivane;
using namespace merivane::fuzz;

namespace {

// A real key made with `minisign -G`.
constexpr const char* kPub =
    "untrusted comment: minisign public key FE5204F48112E953\n"
    "RWRT6RKB9ARS/hO+iOj6l8CeobQ/jbgox/Xoe6Kz4h922BMV570qRbJJ\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const MinisignPublicKey key = *parse_minisign_public_key_file(kPub);

  if (auto k = parse_minisign_public_key_file(text)) {
    check(minisign_key_id_text(k->key_id).size() == 16);
    check(text.starts_with("untrusted comment: "));
  }
  (void)decode_minisign_public_key(text);

  for (auto sig : {parse_minisign_signature_file(text), decode_minisign_signature(text)}) {
    if (!sig) continue;
    // Only the key's owner can produce a signature that holds; input made
    // up by the fuzzer must be refused, whatever its key id says.
    auto same_id = *sig;
    same_id.key_id = key.key_id;
    check(!verify_minisign(key, same_id, "the release archive"));
    check(!verify_minisign(key, *sig, text));
  }
  return 0;
}
