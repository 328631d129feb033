#pragma once
// Files in the age v1 format (age-encryption.org/v1) for X25519 recipients:
// what the `age` command line tool writes with `-r age1…` and opens with
// `-i KEYFILE`. Written and read in a stream, so a backup of any size passes
// through a fixed amount of memory.
//
// Secret material (identities, file keys, the derived keys) lives in buffers
// that are wiped when dropped; none of it ever appears in an error text.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace merivane::age {

// A fixed-size secret that is wiped when it goes away.
template <size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  Secret(const Secret& other) : bytes_(other.bytes_) {}
  Secret& operator=(const Secret& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~Secret() { wipe(); }
  void wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }

 private:
  std::array<uint8_t, N> bytes_;
};

using FileKey = Secret<16>;

struct Recipient {
  std::array<uint8_t, 32> key{};
  bool operator==(const Recipient&) const = default;
};

struct Identity {
  Secret<32> secret;
};

// A fresh identity from the system's random source.
[[nodiscard]] Identity generate_identity();
[[nodiscard]] Recipient recipient_of(const Identity& identity);

// "AGE-SECRET-KEY-1…" (upper case) and "age1…" (lower case), as age-keygen
// prints them.
[[nodiscard]] std::string encode_identity(const Identity& identity);
[[nodiscard]] std::string encode_recipient(const Recipient& recipient);
// Either case is accepted, a mix of both is not (Bech32's rule); surrounding
// white space is ignored.
[[nodiscard]] Result<Identity> parse_identity(std::string_view text);
[[nodiscard]] Result<Recipient> parse_recipient(std::string_view text);
// A key file as age-keygen writes it ("# created: …" comments, blank lines,
// one identity a line); at least one identity.
[[nodiscard]] Result<std::vector<Identity>> parse_identity_file(std::string_view text);

// One recipient stanza of a header: "-> TYPE ARG…" and its body.
struct Stanza {
  std::string type;
  std::vector<std::string> args;
  std::string body;
};

struct Header {
  std::vector<Stanza> stanzas;
  // The header's text up to and including "---", which the MAC covers.
  std::string mac_input;
  std::array<uint8_t, 32> mac{};
};

// Parses a whole header, through the newline after the MAC. Refuses what the
// format refuses (non-canonical base64, a body line longer than 64 columns,
// an argument with a space or a control character, no stanza).
[[nodiscard]] Result<Header> parse_header(std::string_view text);

// Where the writer puts its bytes; a failure stops the writing.
using Sink = std::function<Status(std::span<const uint8_t>)>;
// Where the reader takes its bytes: the count read into the buffer, 0 at the
// end of the input.
using Source = std::function<Result<size_t>(std::span<uint8_t>)>;

[[nodiscard]] Sink fd_sink(int fd);
[[nodiscard]] Source fd_source(int fd);

inline constexpr size_t kChunkSize = 64 * 1024;

// Encrypts to one recipient. The header goes to the sink when the writer
// starts; payload bytes in pieces of any size; `finish` seals the last chunk.
// The file key stays available for a read-back check until `forget_file_key`
// or the writer's end.
class Writer {
 public:
  [[nodiscard]] static Result<Writer> start(const Recipient& recipient, Sink sink);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  [[nodiscard]] Status write(std::span<const uint8_t> bytes);
  [[nodiscard]] Status write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  [[nodiscard]] Status finish();
  [[nodiscard]] const FileKey& file_key() const;
  void forget_file_key();

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Decrypts a stream. The header's MAC is checked before any payload is
// handed out, and `read` returns 0 only once the last chunk has been
// authenticated and nothing follows it.
class Reader {
 public:
  // With the identities of a key file: the file key comes from the first
  // X25519 stanza one of them opens; stanzas of other kinds are passed over.
  [[nodiscard]] static Result<Reader> open(Source source, std::span<const Identity> identities);
  // With the file key itself, as the writer handed it back.
  [[nodiscard]] static Result<Reader> open_with_file_key(Source source, const FileKey& file_key);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  [[nodiscard]] Result<size_t> read(std::span<uint8_t> into);

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  static Result<Reader> start(std::unique_ptr<State> state, const Header& header, const FileKey& file_key);
  std::unique_ptr<State> state_;
};

// The sentence for a key that opens none of a file's stanzas.
inline constexpr const char* kWrongKeyText = "This recovery key does not open this backup.";

}  // namespace merivane::age
