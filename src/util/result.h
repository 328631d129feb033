#pragma once
// Errors are values: a result or an Error whose text already says what failed
// ("Could not write config.yaml: Permission denied (os error 13)"), with the
// errno behind it when a system call failed, so a caller can tell a missing
// file from a denied one without asking the system again or reading the text.
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace merivane {

struct Error {
  std::string text;
  // The errno of the system call that failed, or the errno that names a
  // condition a caller may act on (EAGAIN: a file changed meanwhile, try
  // again; EFBIG: an answer larger than allowed); 0 otherwise (a parse error,
  // a refused value).
  int code = 0;

  // A text alone converts, so `fail("...")` reads as before.
  Error(std::string text, int code = 0) : text(std::move(text)), code(code) {}
  Error(const char* text) : text(text) {}
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// A failure reported further up with what was being done in front of its
// text ("Could not read .env: " + the cause); the cause's errno stays.
[[nodiscard]] inline std::unexpected<Error> fail(std::string_view context, const Error& cause) {
  return fail(Error(std::string(context) + cause.text, cause.code));
}

// The system's text for an errno value, in the form Rust-style tools print it
// elsewhere in our messages ("No such file or directory (os error 2)").
[[nodiscard]] inline std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// A failed system call: its errno as the code, the system's text as the text.
[[nodiscard]] inline std::unexpected<Error> fail_errno(int err) { return fail(Error(errno_text(err), err)); }

}  // namespace merivane
