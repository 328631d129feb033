// The age v1 format against Debian's `age` tool both ways, at the payload's
// chunk boundaries, and with the damage a backup meets on a disk.
#include "util/age.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/update_support.h"

namespace merivane::age {
namespace {

using merivane::testing::read_text;
using merivane::testing::run_tool;
using merivane::testing::TempDir;
using merivane::testing::write_text;

// Fills `size` bytes from a small linear congruential generator seeded by the size, so a failing
// run repeats exactly. The top byte of the state is taken because the low bits of such a generator
// cycle quickly, and chunks that looked alike could hide a swap or a repeat.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 0x12345678u ^ static_cast<uint32_t>(size);
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The file key is kept beside the bytes so that tests can open the file without an identity, or
// seal payload chunks of their own under the same header.
struct Encrypted {
  std::string bytes;
  FileKey file_key;
};

// Encrypts in pieces of `piece` bytes, the way a tar stream arrives.
Encrypted encrypt(const Recipient& to, std::string_view plain, size_t piece = 7777) {
  Encrypted out;
  // The sink appends to `out` by reference, so the writer must be done with it before `out` is
  // returned.
  auto writer = Writer::start(to, [&](std::span<const uint8_t> b) -> Status {
    out.bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  });
  EXPECT_TRUE(writer) << writer.error().text;
  // The default piece does not line up with age's 64 KiB chunks: the ninth piece covers bytes
  // 62216 to 69992 and so straddles the first boundary. For an empty `plain` the loop does not
  // run, and finish() alone has to produce the payload.
  for (size_t at = 0; at < plain.size(); at += piece) EXPECT_TRUE(writer->write(plain.substr(at, piece)));
  EXPECT_TRUE(writer->finish());
  out.file_key = writer->file_key();
  return out;
}

// Holds `bytes` by reference, so the string must outlive every read. The position sits behind a
// shared pointer, which lets the const lambda advance it and makes copies of the source share one
// position.
Source string_source(const std::string& bytes, size_t step = 5000) {
  auto at = std::make_shared<size_t>(0);
  return [&bytes, at, step](std::span<uint8_t> into) -> Result<size_t> {
    // At most `step` bytes go out at a time, even when more is asked for, so the reader has to
    // cope with short reads. At the end of the string the count becomes 0.
    const size_t n = std::min({into.size(), bytes.size() - *at, step});
    std::memcpy(into.data(), bytes.data() + *at, n);
    *at += n;
    return n;
  };
}

// Takes the result of opening as it is, so a refused header and a refused chunk reach the caller
// the same way. An error part way drops what was already read. The odd buffer size makes reads end
// inside chunks.
Result<std::string> read_all(Result<Reader> reader) {
  if (!reader) return fail(reader.error());
  std::string out;
  std::vector<uint8_t> buf(3001);
  while (true) {
    auto n = reader->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The source and the one-element span point at the arguments. That holds because read_all drains
// the reader before this returns, so even a temporary string may be passed.
Result<std::string> decrypt(const std::string& bytes, const Identity& identity) {
  return read_all(Reader::open(string_source(bytes), std::span(&identity, 1)));
}

// The size of what `age` writes for `plain_size` bytes after its header:
// the nonce, then one tag a chunk, and an empty chunk only for no payload.
size_t payload_size(size_t plain_size) {
  // Rounds up to whole chunks: kChunkSize bytes make one chunk, kChunkSize + 1 make two. An empty
  // payload still counts one, giving 16 + 0 + 16 = 32 bytes.
  const size_t chunks = plain_size == 0 ? 1 : (plain_size + kChunkSize - 1) / kChunkSize;
  return 16 + plain_size + chunks * 16;
}

// Finds the MAC line and then the newline that ends it. The + 1 inside steps past the newline in
// front of the dashes, which the second search would otherwise return. The file must hold a
// complete header.
size_t header_size(const std::string& file) { return file.find('\n', file.find("\n--- ") + 1) + 1; }

TEST(AgeKeys, IdentitiesAndRecipientsRoundTripAndMatchAgeKeygen) {
  TempDir dir;
  const Identity ours = generate_identity();
  const std::string text = encode_identity(ours);
  EXPECT_TRUE(text.starts_with("AGE-SECRET-KEY-1"));
  const std::string recipient = encode_recipient(recipient_of(ours));
  EXPECT_TRUE(recipient.starts_with("age1"));
  auto parsed = parse_identity(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(encode_identity(*parsed), text);
  // age-keygen derives the same recipient from our key...
  write_text(dir / "ours.txt", text + "\n");
  EXPECT_EQ(run_tool("age-keygen", {"-y", (dir / "ours.txt").string()}), recipient + "\n");
  // ...and we read its key file, comments and all.
  run_tool("age-keygen", {"-o", (dir / "theirs.txt").string()});
  const std::string key_file = read_text(dir / "theirs.txt");
  // The blank line in front and the comment behind must be skipped as well, leaving exactly one
  // identity.
  auto identities = parse_identity_file("\n" + key_file + "\n# another comment\n");
  ASSERT_TRUE(identities) << identities.error().text;
  ASSERT_EQ(identities->size(), 1u);
  EXPECT_EQ(encode_recipient(recipient_of(identities->front())) + "\n",
            run_tool("age-keygen", {"-y", (dir / "theirs.txt").string()}));
  EXPECT_EQ(*parse_recipient(recipient), recipient_of(ours));
}

TEST(AgeKeys, RefusesWhatIsNotAKeyWithoutRepeatingIt) {
  const Identity id = generate_identity();
  const std::string key = encode_identity(id);
  const std::string recipient = encode_recipient(recipient_of(id));
  std::string flipped = key;
  // Index 20 lies past the 16 characters of "AGE-SECRET-KEY-1". Both Q and P belong to the Bech32
  // alphabet, so the checksum is what has to catch this change.
  flipped[20] = flipped[20] == 'Q' ? 'P' : 'Q';
  std::string mixed = key;
  mixed[20] = static_cast<char>(std::tolower(mixed[20]));
  // A digit has no lower case, so when index 20 holds one the first letter is lowered instead.
  // Either way the text ends up with mixed case, which Bech32 forbids.
  if (mixed == key) mixed[0] = 'a';
  std::string lower_key = key;
  for (char& c : lower_key) c = static_cast<char>(std::tolower(c));
  struct Case {
    std::string text;
    bool identity_ok;
    bool recipient_ok;
  };
  const Case cases[] = {
      {key, true, false},
      {"  " + key + "\r\n", true, false},
      {lower_key, true, false},  // one case throughout is Bech32 too
      {recipient, false, true},
      {flipped, false, false},
      {mixed, false, false},
      {key.substr(0, key.size() - 1), false, false},
      {key + "Q", false, false},
      {"", false, false},
      {"AGE-SECRET-KEY-1", false, false},
      {key.substr(0, 30) + "B" + key.substr(31), false, false},  // 'b' is not in the alphabet
      {"AGE-SECRET-KEY-" + key, false, false},
  };
  for (const Case& c : cases) {
    auto as_identity = parse_identity(c.text);
    EXPECT_EQ(as_identity.has_value(), c.identity_ok) << c.text;
    if (!as_identity) {
      // Looks for the first 20 characters after the key's prefix. The cases with the key cut by
      // one character or with a Q appended still contain them, so a message quoting its input
      // would fail here.
      EXPECT_EQ(as_identity.error().text.find(key.substr(16, 20)), std::string::npos);
    }
    EXPECT_EQ(parse_recipient(c.text).has_value(), c.recipient_ok) << c.text;
  }
  // A file with nothing but comments and blank lines is an error, not an empty list.
  EXPECT_FALSE(parse_identity_file("# only a comment\n\n"));
  auto bad_line = parse_identity_file("# created\n" + key + "\nnot a key\n");
  ASSERT_FALSE(bad_line);
  EXPECT_EQ(bad_line.error().text, "Line 3 of the key file is not a valid recovery key.");
}

TEST(AgeStream, EveryChunkBoundaryOpensInAgeAndOursAndBack) {
  TempDir dir;
  const Identity ours = generate_identity();
  write_text(dir / "key.txt", "# created: now\n" + encode_identity(ours) + "\n");
  const std::string recipient = encode_recipient(recipient_of(ours));
  // A recipients file with stanzas of another kind and another key ahead
  // of ours, as age writes them in the file's order.
  run_tool("age-keygen", {"-o", (dir / "other.txt").string()});
  run_tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir / "ssh").string()});
  // The public key file and the age-keygen output each end with a newline, so the three recipients
  // land on lines of their own.
  write_text(dir / "recipients.txt", read_text(dir / "ssh.pub") +
                                         run_tool("age-keygen", {"-y", (dir / "other.txt").string()}) + recipient + "\n");
  // These sizes give 1, 1, 1, 1, 2 and 3 chunks. The exact multiples matter most: their last full
  // chunk must itself be marked last, with no empty one after it.
  for (size_t size : {size_t{0}, size_t{1}, kChunkSize - 1, kChunkSize, kChunkSize + 1, 3 * kChunkSize}) {
    SCOPED_TRACE("payload of " + std::to_string(size) + " bytes");
    const std::string plain = pattern(size);
    write_text(dir / "plain", plain);
    // Ours, opened by age.
    const Encrypted ours_file = encrypt(recipient_of(ours), plain);
    EXPECT_EQ(ours_file.bytes.size() - header_size(ours_file.bytes), payload_size(size));
    write_text(dir / "ours.age", ours_file.bytes);
    run_tool("age", {"-d", "-i", (dir / "key.txt").string(), "-o", (dir / "out").string(), (dir / "ours.age").string()});
    EXPECT_EQ(read_text(dir / "out"), plain);
    // Ours, read back with the identity, and with the file key alone.
    EXPECT_EQ(decrypt(ours_file.bytes, ours).value_or("<failed>"), plain);
    // The "<failed>" fallback differs from every pattern here. An empty fallback would let a
    // failure pass for the payload of 0 bytes.
    EXPECT_EQ(read_all(Reader::open_with_file_key(string_source(ours_file.bytes), ours_file.file_key))
                  .value_or("<failed>"),
              plain);
    // Age's, with ours the last of three recipients, opened by us.
    run_tool("age", {"-R", (dir / "recipients.txt").string(), "-o", (dir / "theirs.age").string(),
                     (dir / "plain").string()});
    auto theirs = decrypt(read_text(dir / "theirs.age"), ours);
    ASSERT_TRUE(theirs) << theirs.error().text;
    EXPECT_EQ(*theirs, plain);
  }
}

TEST(AgeStream, WrongKeyAndWrongFileAreSaidPlainly) {
  const Identity ours = generate_identity();
  const Encrypted file = encrypt(recipient_of(ours), "practice");
  auto wrong = decrypt(file.bytes, generate_identity());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, kWrongKeyText);
  FileKey other_key;
  randombytes_buf(other_key.data(), other_key.size());
  EXPECT_FALSE(read_all(Reader::open_with_file_key(string_source(file.bytes), other_key)));
  // An empty file, gzip's leading bytes and another age version must all get the same message,
  // distinct from the one for a wrong key.
  for (std::string not_age : {std::string(), std::string("\x1f\x8b\x08\x00 gzip data"), std::string("age-encryption.org/v2\n")}) {
    auto r = decrypt(not_age, ours);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "This file is not an encrypted backup.") << not_age;
  }
}

TEST(AgeStream, DamageAnywhereIsRefused) {
  const Identity ours = generate_identity();
  // Four chunks, the last of only 100 bytes, so there are full chunks to swap and to cut between
  // as well as a short final one.
  const std::string plain = pattern(3 * kChunkSize + 100);
  const Encrypted file = encrypt(recipient_of(ours), plain);
  // `payload` is where the first sealed chunk starts, after the 16-byte nonce; `sealed` is a full
  // chunk with its tag. Chunk n, counted from 0, thus starts at payload + n * sealed.
  const size_t payload = header_size(file.bytes) + 16;
  const size_t sealed = kChunkSize + 16;
  auto flip = [&](size_t at) {
    std::string b = file.bytes;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The cuts at a chunk's start leave only whole chunks with valid tags, so they are refused just
  // because none is marked last. Swapped chunks fail because each tag depends on its chunk's
  // position.
  const Case cases[] = {
      {"a byte of the stanza's share", flip(file.bytes.find("X25519 ") + 10)},
      {"a byte of the wrapped key", flip(file.bytes.find('\n', file.bytes.find("X25519")) + 5)},
      {"a byte of the header's MAC", flip(header_size(file.bytes) - 5)},
      {"a byte of the payload nonce", flip(payload - 3)},
      {"a byte inside the second chunk", flip(payload + sealed + 1000)},
      {"a byte of the last chunk's tag", flip(file.bytes.size() - 1)},
      {"cut at the third chunk's start", file.bytes.substr(0, payload + 2 * sealed)},
      {"cut at the last chunk's start", file.bytes.substr(0, payload + 3 * sealed)},
      {"cut inside a chunk", file.bytes.substr(0, payload + sealed + 77)},
      {"cut inside the header", file.bytes.substr(0, 40)},
      {"cut after the header", file.bytes.substr(0, payload - 16)},
      {"cut after the nonce", file.bytes.substr(0, payload)},
      {"a byte appended", file.bytes + "x"},
      {"a chunk appended", file.bytes + file.bytes.substr(payload, sealed)},
      {"two chunks swapped",
       file.bytes.substr(0, payload) + file.bytes.substr(payload + sealed, sealed) +
           file.bytes.substr(payload, sealed) + file.bytes.substr(payload + 2 * sealed)},
  };
  for (const Case& c : cases) {
    auto r = decrypt(c.bytes, ours);
    EXPECT_FALSE(r) << c.what;
    if (!r) {
      EXPECT_FALSE(r.error().text.empty()) << c.what;
    }
    // Opening with the file key needs no stanza, yet a changed share or wrapped key must still be
    // refused, so this path has to check the header's MAC too.
    EXPECT_FALSE(read_all(Reader::open_with_file_key(string_source(c.bytes), file.file_key))) << c.what;
  }
}

// HKDF-SHA-256 written out again here, to seal chunks the writer never would.
std::array<uint8_t, 32> test_hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info) {
  // The first HMAC, keyed by the salt, condenses the input key; the second expands it. The 32
  // bytes wanted are exactly one SHA-256 output, so a single expansion round with counter byte 1
  // is enough.
  std::array<uint8_t, 32> prk{}, okm{};
  crypto_auth_hmacsha256_state s;
  crypto_auth_hmacsha256_init(&s, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&s, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&s, prk.data());
  std::string msg(info);
  msg += '\x01';
  crypto_auth_hmacsha256_init(&s, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&s, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  crypto_auth_hmacsha256_final(&s, okm.data());
  return okm;
}

std::string seal(const std::array<uint8_t, 32>& key, uint64_t counter, bool last, std::string_view plain) {
  uint8_t nonce[12] = {};
  // Writes the counter big-endian into bytes 3 to 10, leaving bytes 0 to 2 zero; byte 11 carries
  // the last mark. Counter 1 on a final chunk gives nine zero bytes before the tenth, then 1 and
  // 1.
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
  nonce[11] = last;
  std::string out(plain.size() + 16, '\0');
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<uint8_t*>(out.data()), nullptr,
                                            reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), nullptr, 0,
                                            nullptr, nonce, key.data());
  return out;
}

TEST(AgeStream, LastChunkRulesHoldForFilesOthersMightWrite) {
  TempDir dir;
  const Identity ours = generate_identity();
  write_text(dir / "key.txt", encode_identity(ours) + "\n");
  const std::string plain = pattern(kChunkSize);
  const Encrypted file = encrypt(recipient_of(ours), plain);
  const size_t header = header_size(file.bytes);
  // The genuine header and nonce are reused, so the MAC stays valid and the outcome of each case
  // rests on its chunks alone.
  const std::string prefix = file.bytes.substr(0, header + 16);
  // This span points into `prefix`, which must stay alive and unchanged until the key is derived.
  const auto nonce = std::span(reinterpret_cast<const uint8_t*>(prefix.data()) + header, 16);
  const auto key = test_hkdf({file.file_key.data(), 16}, nonce, "payload");
  struct Case {
    const char* what;
    std::string payload;
    bool opens;
  };
  const Case cases[] = {
      {"one full chunk marked last", seal(key, 0, true, plain), true},
      {"a full chunk, then an empty last one", seal(key, 0, false, plain) + seal(key, 1, true, ""), false},
      {"a full chunk never marked last", seal(key, 0, false, plain), false},
      {"the last mark on the first of two", seal(key, 0, true, plain) + seal(key, 1, true, "x"), false},
      {"a counter that skips", seal(key, 0, false, plain) + seal(key, 2, true, "x"), false},
  };
  for (const Case& c : cases) {
    write_text(dir / "f.age", prefix + c.payload);
    EXPECT_EQ(decrypt(prefix + c.payload, ours).has_value(), c.opens) << c.what;
    // age agrees on each.
    SpawnOptions o;
    o.program = "age";
    o.args = {"-d", "-i", (dir / "key.txt").string(), "-o", (dir / "out").string(), (dir / "f.age").string()};
    // Calls run_captured directly because run_tool fails the test on a non-zero exit, which is the
    // expected answer in most of these cases.
    auto r = run_captured(o, std::chrono::seconds(60));
    // Makes sure age really ran and ended, so that a missing tool or a time-out is not taken for a
    // refusal.
    ASSERT_TRUE(r && r->status);
    EXPECT_EQ(r->status->success(), c.opens) << c.what;
  }
}

TEST(AgeStream, WritesToADescriptorAndStopsAtItsFirstFailure) {
  TempDir dir;
  const Identity ours = generate_identity();
  const int fd = ::open((dir / "f.age").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto writer = Writer::start(recipient_of(ours), fd_sink(fd));
  ASSERT_TRUE(writer);
  // Three full chunks of 65536 bytes and 3392 more, so the descriptor receives both full chunks
  // and a short last one.
  const std::string plain = pattern(200000);
  ASSERT_TRUE(writer->write(plain));
  ASSERT_TRUE(writer->finish());
  ::close(fd);
  const int in = ::open((dir / "f.age").c_str(), O_RDONLY);
  const Identity ids[] = {ours};
  EXPECT_EQ(read_all(Reader::open(fd_source(in), ids)).value_or("<failed>"), plain);
  ::close(in);

  // A sink that fails (a full disk) fails the write that reached it, and
  // every write after.
  size_t budget = 100000;
  auto failing = Writer::start(recipient_of(ours), [&](std::span<const uint8_t> b) -> Status {
    // The budget shrinks only when a piece is accepted, so after refusing a large piece the sink
    // might still take a small one. The later failures therefore have to come from the writer
    // remembering the first.
    if (b.size() > budget) return fail(Error("No space left on device (os error 28)", 28));
    budget -= b.size();
    return {};
  });
  ASSERT_TRUE(failing);
  auto first = failing->write(plain);
  ASSERT_FALSE(first);
  // The sink's own error code must come through unchanged, so a caller can tell a full disk from
  // other failures.
  EXPECT_EQ(first.error().code, 28);
  EXPECT_FALSE(failing->write("more"));
  EXPECT_FALSE(failing->finish());
}

TEST(AgeHeader, ParsesWhatTheFormatAllowsOnly) {
  // 43 characters are the unpadded base64 of 32 bytes. The MAC is made up, and the good cases
  // still parse, because parse_header judges form only; checking the MAC takes the file key.
  const std::string mac = "--- " + std::string(43, 'A') + "\n";
  const std::string v = "age-encryption.org/v1\n";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // A body ends at its first line shorter than 64 characters, so a full line needs another after
  // it, even an empty one. "AB" is refused because two characters carry one byte and four spare
  // bits, which must be zero; "AA" meets that.
  const Case cases[] = {
      {"one stanza, empty body", v + "-> X25519 abc\n\n" + mac, true},
      {"an unknown stanza then ours", v + "-> grease-x y z\nAA\n-> X25519 abc\nAAAA\n" + mac, true},
      {"a full body line, then an empty one", v + "-> t\n" + std::string(64, 'A') + "\n\n" + mac, true},
      {"a full body line with no end line", v + "-> t\n" + std::string(64, 'A') + "\n" + mac, false},
      {"a body line too long", v + "-> t\n" + std::string(65, 'A') + "\n" + mac, false},
      {"padding in the body", v + "-> t\nAA==\n" + mac, false},
      {"non-canonical base64", v + "-> t\nAB\n" + mac, false},
      {"no stanza", v + mac, false},
      {"an empty argument", v + "-> X25519  abc\n\n" + mac, false},
      {"a control character in an argument", v + "-> X25519 a\tb\n\n" + mac, false},
      {"a short MAC", v + "-> t\n\n--- AAAA\n", false},
      {"bytes after the MAC line", v + "-> t\n\n" + mac + "x", false},
      {"no MAC line", v + "-> t\n\n", false},
      {"another version", "age-encryption.org/v2\n-> t\n\n" + mac, false},
      {"carriage returns", "age-encryption.org/v1\r\n-> t\r\n\r\n" + mac, false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_header(c.text).has_value(), c.ok) << c.what;
  auto header = parse_header(v + "-> grease-x y z\nAA\n-> X25519 abc\nAAAA\n" + mac);
  ASSERT_TRUE(header);
  ASSERT_EQ(header->stanzas.size(), 2u);
  EXPECT_EQ(header->stanzas[0].type, "grease-x");
  EXPECT_EQ(header->stanzas[0].args, (std::vector<std::string>{"y", "z"}));
  // The body is stored decoded: "AAAA" becomes three zero bytes.
  EXPECT_EQ(header->stanzas[1].body, std::string(3, '\0'));
  // The MAC covers the header up to and including the three dashes, without the space or the MAC
  // after them.
  EXPECT_TRUE(header->mac_input.ends_with("AAAA\n---"));
}

}  // namespace
}  // namespace merivane::age
