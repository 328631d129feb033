/*
 * Encrypts and decrypts backups as streams in the age format, with X25519 keys written as Bech32
 * text. Writer::start() draws a file key, wraps it for the recipient in the header and derives the
 * payload key; write() and finish() then seal the data chunk by chunk. Reading runs backwards: the
 * header is collected and parsed, an identity unwraps the file key, and the header's MAC is
 * checked before the payload is touched. Both sides count chunks and mark the last one in its
 * nonce, so order matters and output without finish() reads as incomplete.
 */
#include "util/age.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace merivane::age {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
// Ends in a hyphen of its own, so a written key starts "AGE-SECRET-KEY-1", the 1 being Bech32's
// separator. Both prefixes are kept in lower case, as the checksum is computed over that form.
constexpr std::string_view kIdentityHrp = "age-secret-key-";
constexpr std::string_view kRecipientHrp = "age";
constexpr size_t kTagSize = crypto_aead_chacha20poly1305_IETF_ABYTES;
constexpr size_t kEncryptedChunkSize = kChunkSize + kTagSize;
// Not the cipher's 12-byte nonce: these random bytes follow the header and salt the derivation of
// the payload key.
constexpr size_t kPayloadNonceSize = 16;
// No header of ours comes near this; a larger one is refused before it can
// take memory.
constexpr size_t kMaxHeaderSize = 1 << 20;

// Two texts, since users can act on the difference: an incomplete file may be copied again, while
// a damaged one has changed content.
constexpr std::string_view kDamaged = "This backup is damaged and cannot be opened.";
constexpr std::string_view kTruncated = "This backup is incomplete: the file ends early.";

// sodium_init() gives 0 the first time and 1 when it had already run, so both count as ready and
// repeated calls do no harm.
bool sodium_ready() { return sodium_init() >= 0; }

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// HKDF-SHA-256 (RFC 5869) with one block of output, all the format needs;
// libsodium 1.0.18 has HMAC-SHA-256 but not HKDF.
Secret<32> hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info) {
  // First step: the salt keys an HMAC over the input key, which gives a uniform intermediate key.
  Secret<32> prk;
  crypto_auth_hmacsha256_state state;
  // An absent salt is HashLen zero bytes, which HMAC pads to the same key as
  // an empty one.
  // An empty span may carry no address at all; the library reads none of it
  // but is declared to take a real pointer.
  static const uint8_t nothing = 0;
  crypto_auth_hmacsha256_init(&state, salt.empty() ? &nothing : salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  // Second step: the output is an HMAC over `info` and the block number 1. Different `info` texts
  // give unrelated keys from the same input, which is how the header's MAC key and the payload key
  // stay apart.
  Secret<32> okm;
  crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const uint8_t*>(info.data()), info.size());
  const uint8_t counter = 1;
  crypto_auth_hmacsha256_update(&state, &counter, 1);
  crypto_auth_hmacsha256_final(&state, okm.data());
  // The HMAC state holds material derived from the key, so it is wiped before the stack is reused.
  sodium_memzero(&state, sizeof state);
  return okm;
}

std::string base64(std::span<const uint8_t> bytes) {
  // The length includes the terminating zero that libsodium writes: 32 bytes need 43 characters,
  // so 44 are reserved and the resize below cuts the string back to 43.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Canonical unpadded base64 only (libsodium refuses padding and stray low
// bits): a second encoding of the same bytes would let the text under the
// header's MAC differ from what was meant.
std::optional<std::string> unbase64(std::string_view text) {
  // Room for the decoded bytes with some to spare: 43 characters give 43 * 3 / 4 + 3 = 35, and 32
  // are used.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character without an error, so the
  // comparison of `end` is what refuses trailing text.
  if (sodium_base642bin(reinterpret_cast<uint8_t*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                        &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// --- Bech32 (BIP 173), as age uses it: no length limit, checksum constant 1.

constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The checksum's remainder over 5-bit values. With the six checksum values in place the result is
// 1; bech32_encode() solves for them and bech32_decode_32() tests for that.
uint32_t bech32_polymod(const std::vector<uint8_t>& values) {
  constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    const uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Mixes the prefix into the checksum: the high three bits of each character, a zero, then the low
// five. For 'a' (97) that is 3 and 1. A recipient therefore cannot pass as an identity by a change
// of prefix.
std::vector<uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

// Regroups the bytes into 5-bit values. 32 bytes are 256 bits, which make 51 full groups and one
// bit over, so 52 characters, followed by six of checksum. `data` may be a secret, hence the
// wiping at the end.
std::string bech32_encode(std::string_view hrp, std::span<const uint8_t> data) {
  std::vector<uint8_t> five;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      five.push_back((acc >> bits) & 31);
    }
  }
  // The leftover bits go to the top of a last group, with zeros below them; the decoder insists on
  // those zeros.
  if (bits > 0) five.push_back((acc << (5 - bits)) & 31);
  std::vector<uint8_t> values = hrp_expand(hrp);
  values.insert(values.end(), five.begin(), five.end());
  // Six zeros stand where the checksum will go, so that the remainder gives exactly the values
  // that belong there.
  values.insert(values.end(), 6, 0);
  const uint32_t mod = bech32_polymod(values) ^ 1;
  std::string out(hrp);
  out += '1';
  for (uint8_t v : five) out += kBech32Charset[v];
  // Takes the 30-bit checksum five bits at a time, highest first: shifts of 25, 20, 15, 10, 5 and
  // 0.
  for (int i = 0; i < 6; ++i) out += kBech32Charset[(mod >> (5 * (5 - i))) & 31];
  sodium_memzero(five.data(), five.size());
  sodium_memzero(values.data(), values.size());
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Decodes `text` with the human-readable part `hrp` into exactly 32 bytes.
// `what` names the thing in the error ("recovery key", "recipient"); the
// text itself never goes into it, as it may be a secret.
Status bech32_decode_32(std::string_view text, std::string_view hrp, uint8_t* out, std::string_view what) {
  // Every refusal gives this same error, so the message does not tell which check failed.
  const Error bad(std::string("This is not a valid ") + std::string(what) + ".");
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return fail(bad);
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  // Bech32 allows all upper or all lower case but not a mixture; both are folded to lower case
  // further down.
  if (lower && upper) return fail(bad);
  // The last '1' is the separator, as the character set has no '1' in it. At least six characters
  // must follow it for the checksum, hence sep + 7.
  const size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep + 7 > text.size()) return fail(bad);
  std::string hrp_seen(text.substr(0, sep));
  std::transform(hrp_seen.begin(), hrp_seen.end(), hrp_seen.begin(), [](char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (hrp_seen != hrp) return fail(bad);
  std::vector<uint8_t> values = hrp_expand(hrp);
  const size_t data_start = values.size();
  for (char c : text.substr(sep + 1)) {
    const char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const size_t at = kBech32Charset.find(l);
    if (at == std::string_view::npos) {
      sodium_memzero(values.data(), values.size());
      return fail(bad);
    }
    values.push_back(static_cast<uint8_t>(at));
  }
  const bool checksum_ok = bech32_polymod(values) == 1;
  std::vector<uint8_t> eight;
  uint32_t acc = 0;
  int bits = 0;
  bool padding_ok = true;
  // Stops before the six checksum values. High bits shifted out of `acc` do not matter, since only
  // the lowest bits are read.
  for (size_t i = data_start; i + 6 < values.size(); ++i) {
    acc = (acc << 5) | values[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      eight.push_back((acc >> bits) & 0xff);
    }
  }
  // For 32 bytes, 52 groups carry 260 bits and leave 4 over, which must be zero. Five or more left
  // over would be a superfluous character. Either would give one key a second spelling.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) padding_ok = false;
  const bool ok = checksum_ok && padding_ok && eight.size() == 32;
  // `out` is written only when everything holds, so a failed call leaves the caller's bytes as
  // they were.
  if (ok) std::memcpy(out, eight.data(), 32);
  sodium_memzero(values.data(), values.size());
  sodium_memzero(eight.data(), eight.size());
  acc = 0;
  if (!ok) return fail(bad);
  return {};
}

// --- Payload nonces: an 11-byte big-endian counter, then the last-chunk flag.

void chunk_nonce(uint64_t counter, bool last, uint8_t nonce[12]) {
  // The 64-bit counter fills bytes 3 to 10 and bytes 0 to 2 stay zero. Counter 1 sets byte 10 to
  // 1; counter 256 sets byte 9 to 1 and byte 10 to 0.
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
}

Secret<32> header_mac_key(const FileKey& file_key) {
  return hkdf({file_key.data(), file_key.size()}, {}, "header");
}

// The MAC under a key derived from the file key, so only someone holding that key can make or
// check it. `mac_input` must end with the "---" of the last line, without the space after it.
std::array<uint8_t, 32> header_mac(const FileKey& file_key, std::string_view mac_input) {
  Secret<32> key = header_mac_key(file_key);
  std::array<uint8_t, 32> mac{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const uint8_t*>(mac_input.data()), mac_input.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);
  return mac;
}

// Refusing an empty argument also refuses two spaces in a row or a space at the end of a stanza
// line.
bool is_vchar_arg(std::string_view arg) {
  if (arg.empty()) return false;
  return std::all_of(arg.begin(), arg.end(), [](char c) { return c >= 33 && c <= 126; });
}

}  // namespace

// --- Keys

Identity generate_identity() {
  (void)sodium_ready();
  // Any 32 random bytes will do, since X25519 sets and clears the bits it needs when the secret is
  // used.
  Identity identity;
  randombytes_buf(identity.secret.data(), identity.secret.size());
  return identity;
}

Recipient recipient_of(const Identity& identity) {
  Recipient recipient;
  crypto_scalarmult_base(recipient.key.data(), identity.secret.data());
  return recipient;
}

// Written in upper case, which sets it apart from a recipient at a glance. Only letters change,
// and parse_identity() folds them back, so the checksum still holds.
std::string encode_identity(const Identity& identity) {
  std::string text = bech32_encode(kIdentityHrp, {identity.secret.data(), identity.secret.size()});
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string encode_recipient(const Recipient& recipient) { return bech32_encode(kRecipientHrp, recipient.key); }

// Spaces and line ends around a pasted key are ignored; anything odd inside it is refused.
Result<Identity> parse_identity(std::string_view text) {
  Identity identity;
  if (auto ok = bech32_decode_32(trim(text), kIdentityHrp, identity.secret.data(), "recovery key"); !ok)
    return fail(ok.error());
  return identity;
}

Result<Recipient> parse_recipient(std::string_view text) {
  Recipient recipient;
  if (auto ok = bech32_decode_32(trim(text), kRecipientHrp, recipient.key.data(), "recipient"); !ok)
    return fail(ok.error());
  return recipient;
}

// Reads one key per line and skips blank lines and '#' comments. One bad line fails the whole
// file, so no key is dropped silently.
Result<std::vector<Identity>> parse_identity_file(std::string_view text) {
  std::vector<Identity> identities;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Counted before blank and comment lines are skipped, so the number in the error matches what
    // an editor shows. The error gives only the number, as the line may hold a secret.
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    auto identity = parse_identity(line);
    if (!identity)
      return fail(Error("Line " + std::to_string(line_no) + " of the key file is not a valid recovery key."));
    identities.push_back(std::move(*identity));
  }
  if (identities.empty()) return fail(Error("This key file holds no recovery key."));
  return identities;
}

// --- Header

Result<Header> parse_header(std::string_view text) {
  // Past the first line every fault is reported as damage, since the version line has already
  // shown what the file is.
  const Error bad{std::string(kDamaged)};
  Header header;
  size_t at = 0;
  // Yields a line only when its newline is there, so text cut off in the middle of a line is
  // refused and not read as a shorter line.
  auto next_line = [&](std::string_view& line) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return false;
    line = text.substr(at, nl - at);
    at = nl + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != kVersionLine) return fail(Error("This file is not an encrypted backup."));
  while (true) {
    const size_t line_start = at;
    if (!next_line(line)) return fail(bad);
    if (line.starts_with("--- ")) {
      // The MAC line must follow at least one stanza and be the very end of the text.
      if (header.stanzas.empty() || at != text.size()) return fail(bad);
      auto mac = unbase64(line.substr(4));
      if (!mac || mac->size() != header.mac.size()) return fail(bad);
      std::memcpy(header.mac.data(), mac->data(), header.mac.size());
      // Covers everything from the version line through "---", kept as the original bytes.
      // Building it again from the parsed stanzas could differ from what was signed.
      header.mac_input = std::string(text.substr(0, line_start + 3));
      return header;
    }
    if (!line.starts_with("-> ")) return fail(bad);
    Stanza stanza;
    std::string_view rest = line.substr(3);
    while (true) {
      const size_t sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      if (!is_vchar_arg(arg)) return fail(bad);
      // The first word is the stanza's type and the rest are its arguments; an empty type can only
      // mean that no word has been taken yet, as empty words are refused above.
      if (stanza.type.empty()) {
        stanza.type = std::string(arg);
      } else {
        stanza.args.emplace_back(arg);
      }
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    // The body's lines are full 64-column lines and one shorter (perhaps
    // empty) line that ends it.
    std::string body_text;
    while (true) {
      // A body of exactly 64 characters is one full line and then an empty one; without that
      // second line the next stanza would be taken for body text.
      if (!next_line(line) || line.size() > 64) return fail(bad);
      body_text += line;
      if (line.size() < 64) break;
    }
    auto body = unbase64(body_text);
    if (!body) return fail(bad);
    stanza.body = std::move(*body);
    header.stanzas.push_back(std::move(stanza));
  }
}

// --- Streams over file descriptors

Sink fd_sink(int fd) {
  return [fd](std::span<const uint8_t> bytes) -> Status {
    size_t done = 0;
    while (done < bytes.size()) {
      // write() may take only part of the bytes, so the loop goes on from where it stopped; an
      // interrupted call is simply repeated.
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno(errno);
      }
      done += static_cast<size_t>(n);
    }
    return {};
  };
}

// May return fewer bytes than asked for, as pipes do; 0 means the end. Buffered::read() does the
// collecting.
Source fd_source(int fd) {
  return [fd](std::span<uint8_t> into) -> Result<size_t> {
    while (true) {
      const ssize_t n = ::read(fd, into.data(), into.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail_errno(errno);
    }
  };
}

// --- Writer

struct Writer::State {
  Sink sink;
  FileKey file_key;
  Secret<32> payload_key;
  uint64_t counter = 0;
  std::vector<uint8_t> chunk;
  std::vector<uint8_t> sealed;
  bool finished = false;
  bool broken = false;

  ~State() {
    if (!chunk.empty()) sodium_memzero(chunk.data(), chunk.size());
  }

  // Encrypts the pending chunk, empties it and passes the result on. The counter moves before the
  // sink is called, so a failed write cannot lead to the same nonce being used for other data.
  Status seal(bool last) {
    uint8_t nonce[12];
    chunk_nonce(counter, last, nonce);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, chunk.data(), chunk.size(), nullptr, 0, nullptr,
                                              nonce, payload_key.data());
    // Wiped before clear(), which would only set the size to zero and leave the plain text in the
    // buffer.
    sodium_memzero(chunk.data(), chunk.size());
    chunk.clear();
    ++counter;
    if (auto ok = sink({sealed.data(), static_cast<size_t>(len)}); !ok) {
      // Part of the chunk may already be out, so nothing can follow it correctly; write() and
      // finish() refuse from here on.
      broken = true;
      return ok;
    }
    return {};
  }
};

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

// Writes the header and the payload nonce at once, so the sink must be ready to take bytes before
// this is called.
Result<Writer> Writer::start(const Recipient& recipient, Sink sink) {
  if (!sodium_ready()) return fail("The backup could not be encrypted: libsodium failed to initialise.");
  auto state = std::make_unique<State>();
  state->sink = std::move(sink);
  // Reserved in full and never exceeded by write(), so the vector does not move and leave copies
  // of plain text in freed memory.
  state->chunk.reserve(kChunkSize);
  state->sealed.resize(kEncryptedChunkSize);
  randombytes_buf(state->file_key.data(), state->file_key.size());

  // A key pair for this one file. Its public half, the share, goes into the header; the secret
  // half is gone when this function returns.
  Secret<32> ephemeral;
  randombytes_buf(ephemeral.data(), ephemeral.size());
  std::array<uint8_t, 32> share{};
  crypto_scalarmult_base(share.data(), ephemeral.data());
  Secret<32> shared;
  // libsodium fails here when the shared secret comes out all zero, which happens for recipient
  // keys of low order.
  if (crypto_scalarmult(shared.data(), ephemeral.data(), recipient.key.data()) != 0)
    return fail("The backup could not be encrypted: the stored recipient is not a usable key.");
  // Binds the wrap key to this share and this recipient, in this order; Reader::open() must build
  // the same 64 bytes.
  std::array<uint8_t, 64> salt{};
  std::memcpy(salt.data(), share.data(), 32);
  std::memcpy(salt.data() + 32, recipient.key.data(), 32);
  Secret<32> wrap_key = hkdf({shared.data(), shared.size()}, salt, kX25519Info);
  std::array<uint8_t, 16 + kTagSize> wrapped{};
  // A fixed nonce does no harm here, because the wrap key comes from a fresh share and encrypts
  // just this one message.
  const uint8_t zero_nonce[12] = {};
  crypto_aead_chacha20poly1305_ietf_encrypt(wrapped.data(), nullptr, state->file_key.data(), state->file_key.size(),
                                            nullptr, 0, nullptr, zero_nonce, wrap_key.data());

  std::string header(kVersionLine);
  header += "\n-> X25519 ";
  header += base64(share);
  header += '\n';
  const std::string body = base64(wrapped);
  // The `<=` writes the short line that must end a body. The 43 characters here make one line; 64
  // would make a full line and an empty one.
  for (size_t i = 0; i <= body.size(); i += 64) {
    header += body.substr(i, 64);
    header += '\n';
  }
  // The MAC covers the header up to and including these dashes, so it has to be computed before
  // the space and its own text are added.
  header += "---";
  const auto mac = header_mac(state->file_key, header);
  header += ' ';
  header += base64(mac);
  header += '\n';

  // Sent in the clear right after the header. Together with the file key it gives the payload key,
  // which encrypts only this payload, so the chunk counter can start at 0.
  std::array<uint8_t, kPayloadNonceSize> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  state->payload_key = hkdf({state->file_key.data(), state->file_key.size()}, nonce, "payload");
  if (auto ok = state->sink(bytes_of(header)); !ok) return fail(ok.error());
  if (auto ok = state->sink(nonce); !ok) return fail(ok.error());
  return Writer(std::move(state));
}

Status Writer::write(std::span<const uint8_t> bytes) {
  State& s = *state_;
  if (s.finished || s.broken) return fail("The backup could not be written: its file was already closed.");
  while (!bytes.empty()) {
    // A full chunk is sealed only once more bytes follow it: the last chunk
    // may be full, and only `finish` knows it is the last.
    if (s.chunk.size() == kChunkSize) {
      if (auto ok = s.seal(false); !ok) return ok;
    }
    // With one byte more than a chunk, the first pass fills the chunk, the second seals it and
    // keeps the single byte for later.
    const size_t take = std::min(bytes.size(), kChunkSize - s.chunk.size());
    s.chunk.insert(s.chunk.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
    bytes = bytes.subspan(take);
  }
  return {};
}

Status Writer::finish() {
  State& s = *state_;
  if (s.finished || s.broken) return fail("The backup could not be written: its file was already closed.");
  // Set before sealing, so that a failed finish cannot be tried again under the same state. With
  // nothing written, this seals one empty chunk, which is how an empty backup looks.
  s.finished = true;
  return s.seal(true);
}

// The reference points into the writer's state: copy the key before calling forget_file_key() or
// destroying the writer.
const FileKey& Writer::file_key() const { return state_->file_key; }

// Writing can go on afterwards, as the payload key was derived in start() and the file key is not
// needed again.
void Writer::forget_file_key() { state_->file_key.wipe(); }

// --- Reader

namespace {

// Reads ahead from a source, so that the reader can tell a full chunk that
// is the last one from a full chunk that is followed by more.
class Buffered {
 public:
  explicit Buffered(Source source) : source_(std::move(source)), buf_(kEncryptedChunkSize) {}

  // Tells whether at least one unread byte is at hand, asking the source only when the buffer is
  // used up. Calling it takes nothing, so next_chunk() can use it to look ahead. Once the source
  // reports its end it is not asked again.
  Result<bool> fill() {
    if (pos_ < len_) return true;
    if (eof_) return false;
    auto n = source_(buf_);
    if (!n) return fail("The backup could not be read: ", n.error());
    pos_ = 0;
    len_ = *n;
    if (len_ == 0) eof_ = true;
    return len_ > 0;
  }

  // Returns fewer than `want` bytes only at the end of the source, so a short count is itself
  // proof that nothing follows.
  Result<size_t> read(uint8_t* into, size_t want) {
    size_t got = 0;
    while (got < want) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) break;
      const size_t take = std::min(want - got, len_ - pos_);
      std::memcpy(into + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return got;
  }

  // The header, through the newline after its MAC line.
  Result<std::string> header() {
    const Error not_age("This file is not an encrypted backup.");
    std::string text;
    size_t line_start = 0;
    while (text.size() < kMaxHeaderSize) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(line_start == 0 ? not_age : Error(std::string(kTruncated)));
      // Taken byte by byte so that reading stops exactly after the MAC line; the payload nonce
      // starts at the next byte.
      const char c = static_cast<char>(buf_[pos_++]);
      text += c;
      // A file that is not age at all is told as such from its first line.
      if (line_start == 0 && text.size() > kVersionLine.size() + 1) return fail(not_age);
      if (c != '\n') continue;
      if (line_start == 0 && text != std::string(kVersionLine) + "\n") return fail(not_age);
      // Looked at only when a line is complete, so the text returned ends in a newline, as
      // parse_header() requires.
      if (text.compare(line_start, 4, "--- ") == 0) return text;
      line_start = text.size();
    }
    return fail(Error(std::string(kDamaged)));
  }

 private:
  Source source_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace

struct Reader::State {
  explicit State(Source source) : in(std::move(source)) {}
  ~State() {
    if (!plain.empty()) sodium_memzero(plain.data(), plain.size());
  }
  Buffered in;
  Secret<32> payload_key;
  uint64_t counter = 0;
  std::vector<uint8_t> sealed = std::vector<uint8_t>(kEncryptedChunkSize);
  std::vector<uint8_t> plain = std::vector<uint8_t>(kChunkSize);
  size_t plain_pos = 0;
  size_t plain_len = 0;
  bool done = false;

  // Reads and opens one chunk. `plain` is offered to the caller only after its tag has been
  // verified.
  Status next_chunk() {
    auto n = in.read(sealed.data(), sealed.size());
    if (!n) return fail(n.error());
    // Even an empty chunk carries a 16-byte tag, so fewer bytes cannot be a whole chunk.
    if (*n < kTagSize) return fail(Error(std::string(kTruncated)));
    auto more = in.fill();
    if (!more) return fail(more.error());
    // Only a full chunk can have more after it; a shorter one met the end.
    const bool last = !*more;
    auto open = [&](bool as_last) {
      uint8_t nonce[12];
      chunk_nonce(counter, as_last, nonce);
      unsigned long long len = 0;
      const bool ok = crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, sealed.data(), *n, nullptr,
                                                                0, nonce, payload_key.data()) == 0;
      plain_len = ok ? static_cast<size_t>(len) : 0;
      return ok;
    };
    // The nonce includes the last-chunk mark, so a chunk opens only if the place where the file
    // ends agrees with what the writer sealed.
    if (!open(last)) {
      // Which way it failed tells the user what happened to the file.
      if (*n == kEncryptedChunkSize && open(!last)) {
        // This attempt was only a diagnosis, so its plain text is dropped. Opening as "not last"
        // at the end of the file means later chunks are gone; opening as "last" with bytes after
        // it means something was added.
        sodium_memzero(plain.data(), plain_len);
        plain_len = 0;
        return fail(Error(last ? std::string(kTruncated) : std::string(kDamaged)));
      }
      return fail(Error(std::string(kDamaged)));
    }
    // An empty last chunk is valid only as the sole chunk of an empty backup. After data, write()
    // keeps at least one byte back for finish(), so no backup written here ends that way.
    if (last && plain_len == 0 && counter != 0) return fail(Error(std::string(kDamaged)));
    ++counter;
    plain_pos = 0;
    done = last;
    return {};
  }
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::start(std::unique_ptr<State> state, const Header& header, const FileKey& file_key) {
  // Nothing of the payload is looked at before the header proves whole: a
  // changed stanza or a swapped recipient fails here.
  const auto mac = header_mac(file_key, header.mac_input);
  // Compared in constant time, so the time taken does not show how many bytes matched.
  if (crypto_verify_32(mac.data(), header.mac.data()) != 0) return fail(Error(std::string(kDamaged)));
  std::array<uint8_t, kPayloadNonceSize> nonce{};
  auto n = state->in.read(nonce.data(), nonce.size());
  if (!n) return fail(n.error());
  if (*n != nonce.size()) return fail(Error(std::string(kTruncated)));
  state->payload_key = hkdf({file_key.data(), file_key.size()}, nonce, "payload");
  return Reader(std::move(state));
}

// Opens a backup whose file key is already known and leaves the stanzas unused. A key that does
// not fit fails the header's MAC, so it is reported as damage and not as a wrong key.
Result<Reader> Reader::open_with_file_key(Source source, const FileKey& file_key) {
  if (!sodium_ready()) return fail("The backup could not be opened: libsodium failed to initialise.");
  auto state = std::make_unique<State>(std::move(source));
  auto text = state->in.header();
  if (!text) return fail(text.error());
  auto header = parse_header(*text);
  if (!header) return fail(header.error());
  return start(std::move(state), *header, file_key);
}

Result<Reader> Reader::open(Source source, std::span<const Identity> identities) {
  if (!sodium_ready()) return fail("The backup could not be opened: libsodium failed to initialise.");
  auto state = std::make_unique<State>(std::move(source));
  auto text = state->in.header();
  if (!text) return fail(text.error());
  auto header = parse_header(*text);
  if (!header) return fail(header.error());
  std::vector<Recipient> recipients;
  // Worked out once up front, because the salt needs the public key of each identity for each
  // stanza it is tried on.
  for (const Identity& identity : identities) recipients.push_back(recipient_of(identity));
  for (const Stanza& stanza : header->stanzas) {
    // Stanzas of other types are passed over, as another one may fit; a malformed X25519 stanza,
    // by contrast, fails the whole file.
    if (stanza.type != "X25519") continue;
    std::optional<std::string> share;
    // The sizes are settled before any decryption: 16 bytes of file key and 16 of tag make 32, so
    // what is unwrapped has exactly the file key's size.
    if (stanza.args.size() != 1 || !(share = unbase64(stanza.args[0])) || share->size() != 32 ||
        stanza.body.size() != 16 + kTagSize)
      return fail(Error(std::string(kDamaged)));
    const auto* share_bytes = reinterpret_cast<const uint8_t*>(share->data());
    for (size_t i = 0; i < identities.size(); ++i) {
      Secret<32> shared;
      // An all-zero shared secret (a low-order share) opens nothing.
      if (crypto_scalarmult(shared.data(), identities[i].secret.data(), share_bytes) != 0)
        return fail(Error(std::string(kDamaged)));
      std::array<uint8_t, 64> salt{};
      std::memcpy(salt.data(), share_bytes, 32);
      std::memcpy(salt.data() + 32, recipients[i].key.data(), 32);
      Secret<32> wrap_key = hkdf({shared.data(), shared.size()}, salt, kX25519Info);
      FileKey file_key;
      const uint8_t zero_nonce[12] = {};
      if (crypto_aead_chacha20poly1305_ietf_decrypt(file_key.data(), nullptr, nullptr,
                                                    reinterpret_cast<const uint8_t*>(stanza.body.data()),
                                                    stanza.body.size(), nullptr, 0, zero_nonce, wrap_key.data()) == 0)
        return start(std::move(state), *header, file_key);
    }
  }
  // Reached when no identity opened a stanza. The header was well formed, so the user is told
  // about the key and not about damage.
  return fail(Error(kWrongKeyText));
}

// Hands out at most the rest of the current chunk, so the caller must call until it gets 0. What
// came before an error was authentic, but only that 0 proves the backup complete.
Result<size_t> Reader::read(std::span<uint8_t> into) {
  State& s = *state_;
  // Loops because a chunk may open empty, as in an empty backup; `done` then ends it with 0. An
  // empty `into` also gives 0, without reading anything.
  while (s.plain_pos == s.plain_len) {
    if (s.done || into.empty()) return 0;
    if (auto ok = s.next_chunk(); !ok) return fail(ok.error());
  }
  const size_t take = std::min(into.size(), s.plain_len - s.plain_pos);
  std::memcpy(into.data(), s.plain.data() + s.plain_pos, take);
  s.plain_pos += take;
  return take;
}

}  // namespace merivane::age
