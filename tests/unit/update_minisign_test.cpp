/*
 * Checks the minisign parser and verifier against fixed key and signature texts. Each text goes
 * through a parse or decode call first, and the resulting key and signature structs are then
 * handed to verify_minisign together with the message. The refusal tests start from a good text or
 * a good parsed signature and change one part, so the exact error text shows which check caught
 * it. b64 and unb64 are there to build damaged inputs and to wrap whole files the way the decode
 * functions expect them.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

namespace merivane {
namespace {

// Made with minisign 0.11: `minisign -G -W`, then `minisign -S` (prehashed)
// and `minisign -S -l` (legacy) over the six bytes "hello\n".
constexpr const char* kPub =
    "untrusted comment: minisign public key FE5204F48112E953\n"
    "RWRT6RKB9ARS/hO+iOj6l8CeobQ/jbgox/Xoe6Kz4h922BMV570qRbJJ\n";
// A second key with a different key ID. It parses without error but did not make either signature
// below, which is what the wrong-key check needs.
constexpr const char* kOtherPub =
    "untrusted comment: minisign public key D42A657E0CFAB7E5\n"
    "RWTlt/oMfmUq1Cwd+A4aTel0Cyyk/XU+yRi3sVSQqdZxdHwsKalDUacZ\n";
// The four lines are an untrusted comment, the signature line, the trusted comment and the global
// signature. The tests edit these lines by position and by search text, so changing the comment
// wording here can break the cases that look for "trusted comment: tc".
constexpr const char* kPrehashedSig =
    "untrusted comment: signature from minisign secret key\n"
    "RURT6RKB9ARS/s6FrdlOAoKAc/T6iCsSPtJgoYWLmqCD9V2dmzpr8zJyVlbBVRkAVmwj3K+4Tr8J5mHJtSg/OJxfhW/bGiew5Q8=\n"
    "trusted comment: tc here\n"
    "ws7Gf8+lmnMwLbGbcX9a886awM0o3aFXVSWxigU0tek0oDm2IeQmvxlfNOKoc0vS9E2MZjiwgSuZKfW6VstpCQ==\n";
// The trusted comment holds a tab between its two fields, and the global signature covers it, so
// the tab must stay exactly as written.
constexpr const char* kLegacySig =
    "untrusted comment: signature from minisign secret key\n"
    "RWRT6RKB9ARS/hHgeAz+awakVr45eePiemd2zQAOJtiN0Z/qbWTj9sFX4tWepmIOP0Di3BTbpJpK6BAYW3hIZOzsrcL6qbY3ggI=\n"
    "trusted comment: timestamp:1797312804\tfile:f\n"
    "K2/60BdJPH0YjC+4CcWM8vt9ubRhsp44Vio1LGnP9i4/KpNwq56/3P7EFeJChleC1vsNlVHxCjHOcXkEb5qCBw==\n";
// The line feed is part of the signed bytes. Without it both signatures stop matching.
constexpr const char* kMessage = "hello\n";

// Standard alphabet with padding, as minisign writes it. A different variant would make the
// re-encoded lines fail for a reason the tests don't mean.
std::string b64(std::string_view bytes) {
  // The length macro counts the closing NUL, so the buffer holds one byte more than the text.
  std::vector<char> out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Building the string from a char pointer stops at the NUL, which keeps that extra byte out of
  // the result.
  return out.data();
}

std::string unb64(std::string_view text) {
  // Base64 decodes to fewer bytes than it has characters, so the length of the text is always room
  // enough.
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  // No characters are set to be ignored and no end pointer is passed, so a stray space, line feed
  // or trailing character makes the decode fail.
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  return std::string(reinterpret_cast<char*>(out.data()), len);
}

// The signature file with its second line's decoded bytes changed by `edit`.
std::string with_sig_line(std::string file, void (*edit)(std::string&)) {
  // a is the start of the second line and b is its line feed. b's search begins at a, so the order
  // of the two declarations matters.
  size_t a = file.find('\n') + 1, b = file.find('\n', a);
  std::string raw = unb64(file.substr(a, b - a));
  edit(raw);
  // The line is replaced by its own old length, so the edit may shorten or lengthen it without
  // disturbing the lines after it. The file came in by value, and the caller's text stays whole.
  return file.replace(a, b - a, b64(raw));
}

TEST(UpdateMinisign, ParsesAPublicKeyFile) {
  auto key = parse_minisign_public_key_file(kPub);
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(minisign_key_id_text(key->key_id), "FE5204F48112E953");
  // The build setting holds the file's base64, which tools may wrap.
  std::string wrapped = b64(kPub);
  // The key file is 113 bytes, which makes 152 base64 characters, so a break at 76 splits the text
  // into two equal lines. With the line feed added at the end below, both an inner and a final
  // break must be ignored.
  wrapped.insert(76, "\n");
  auto from_setting = decode_minisign_public_key(wrapped + "\n");
  ASSERT_TRUE(from_setting) << from_setting.error().text;
  EXPECT_EQ(from_setting->key, key->key);
}

TEST(UpdateMinisign, VerifiesPrehashedAndLegacySignatures) {
  auto key = parse_minisign_public_key_file(kPub);
  ASSERT_TRUE(key);
  // Both files go through the base64 wrapping, so this covers the outer decode as well as the
  // parse and the verification.
  for (const char* file : {kPrehashedSig, kLegacySig}) {
    auto sig = decode_minisign_signature(b64(file));
    ASSERT_TRUE(sig) << sig.error().text;
    EXPECT_TRUE(verify_minisign(*key, *sig, kMessage)) << file;
  }
  EXPECT_EQ(parse_minisign_signature_file(kPrehashedSig)->algorithm, MinisignAlgorithm::Prehashed);
  EXPECT_EQ(parse_minisign_signature_file(kLegacySig)->algorithm, MinisignAlgorithm::Legacy);
  // The prefix "trusted comment: " is taken off, while the tab inside the comment is kept.
  EXPECT_EQ(parse_minisign_signature_file(kLegacySig)->trusted_comment, "timestamp:1797312804\tfile:f");
}

TEST(UpdateMinisign, RefusesWhatDoesNotHold) {
  auto key = *parse_minisign_public_key_file(kPub);
  auto other = *parse_minisign_public_key_file(kOtherPub);
  auto sig = *parse_minisign_signature_file(kPrehashedSig);
  auto legacy = *parse_minisign_signature_file(kLegacySig);

  // "hello!" is as long as the signed message and differs only in its last byte, so a comparison
  // of lengths could not catch it.
  auto altered = verify_minisign(key, sig, "hello!");
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().text, "The update's signature does not match its contents");
  EXPECT_FALSE(verify_minisign(key, legacy, "hello!"));

  // Message and signature belong together here; only the key differs. The error has to name both
  // key IDs, the one in the signature first and then that of the key passed in.
  auto wrong_key = verify_minisign(other, sig, kMessage);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().text,
            "The update is signed with another key (key ID FE5204F48112E953, expected D42A657E0CFAB7E5)");

  // The signature over the message is still good in this copy. Only the global signature, which
  // covers the trusted comment, can reveal the change from "tc here" to "tc there".
  auto comment = sig;
  comment.trusted_comment = "tc there";
  auto bad_comment = verify_minisign(key, comment, kMessage);
  ASSERT_FALSE(bad_comment);
  EXPECT_EQ(bad_comment.error().text, "The update signature's trusted comment does not match its global signature");

  // A legacy signature relabelled as prehashed (or the reverse) must not pass.
  auto relabelled = legacy;
  // A prehashed signature is made over a hash of the message and a legacy one over the message
  // itself, so the changed label makes the verifier check different bytes.
  relabelled.algorithm = MinisignAlgorithm::Prehashed;
  EXPECT_FALSE(verify_minisign(key, relabelled, kMessage));
}

TEST(UpdateMinisign, ParsesSignatureFilesStrictly) {
  std::string good = kPrehashedSig;
  // Each case damages one part of the good file. Removing or adding a byte gives 73 or 75 bytes
  // instead of 74. The search for "trusted comment: tc" includes the "tc" because the first line
  // also contains "trusted comment: ", and the search for "==" runs from the end to reach the
  // global signature.
  struct Case {
    std::string file;
    const char* error;
  } cases[] = {
      {"", "Invalid minisign signature: expected four lines"},
      {good + "extra\n", "Invalid minisign signature: expected four lines"},
      {good.substr(0, good.rfind('\n', good.size() - 2) + 1), "Invalid minisign signature: expected four lines"},
      {"comment: x" + good.substr(good.find('\n')),
       "Invalid minisign signature: the first line is not an untrusted comment"},
      {with_sig_line(good, [](std::string& r) { r[1] = 'X'; }), "Invalid minisign signature: unsupported signature algorithm"},
      {with_sig_line(good, [](std::string& r) { r.pop_back(); }),
       "Invalid minisign signature: the signature line is not 74 bytes of base64"},
      {with_sig_line(good, [](std::string& r) { r += 'x'; }),
       "Invalid minisign signature: the signature line is not 74 bytes of base64"},
      {std::string(good).replace(good.find("trusted comment: tc"), 8, "Trusted "),
       "Invalid minisign signature: the third line is not a trusted comment"},
      {std::string(good).replace(good.rfind("=="), 2, "  "),
       "Invalid minisign signature: the global signature is not 64 bytes of base64"},
  };
  for (const auto& c : cases) {
    auto sig = parse_minisign_signature_file(c.file);
    ASSERT_FALSE(sig) << c.file;
    EXPECT_EQ(sig.error().text, c.error) << c.file;
  }
  // CRLF line ends and a missing final line feed are tolerated.
  std::string crlf;
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(parse_minisign_signature_file(crlf));
  EXPECT_TRUE(parse_minisign_signature_file(good.substr(0, good.size() - 1)));
  // The space and the exclamation mark are outside the base64 alphabet, so this fails at the outer
  // layer, before there are any lines to parse.
  EXPECT_EQ(decode_minisign_signature("not base64!").error().text, "The update signature is not valid base64");
}

TEST(UpdateMinisign, ParsesPublicKeyFilesStrictly) {
  std::string good = kPub;
  // 56 characters are exactly 42 bytes in base64, with no padding.
  std::string line2 = good.substr(good.find('\n') + 1, 56);
  std::string raw = unb64(line2);
  std::string wrong_alg = raw;
  // Minisign writes "Ed" in keys and "ED" in prehashed signatures, so this gives the key a tag
  // that is only valid on a signature.
  wrong_alg[1] = 'D';
  struct Case {
    std::string file;
    const char* error;
  } cases[] = {
      {"untrusted comment: x\n", "Invalid minisign public key: expected a comment line and a key line"},
      {line2 + "\n", "Invalid minisign public key: expected a comment line and a key line"},
      {"comment\n" + line2 + "\n", "Invalid minisign public key: the first line is not an untrusted comment"},
      {"untrusted comment: x\n" + b64(wrong_alg) + "\n", "Invalid minisign public key: unsupported signature algorithm"},
      {"untrusted comment: x\n" + b64(raw.substr(0, 41)) + "\n",
       "Invalid minisign public key: the key line is not 42 bytes of base64"},
      {"untrusted comment: x\n" + line2 + " \n", "Invalid minisign public key: the key line is not 42 bytes of base64"},
  };
  for (const auto& c : cases) {
    auto key = parse_minisign_public_key_file(c.file);
    ASSERT_FALSE(key) << c.file;
    EXPECT_EQ(key.error().text, c.error) << c.file;
  }
  // The bare 56-character key is not the configured form.
  EXPECT_FALSE(decode_minisign_public_key(line2));
}

}  // namespace
}  // namespace merivane
