#pragma once
// Errors are values: a result or one human-readable text that already says
// what failed ("Could not write config.yaml: Permission denied").
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

namespace merivane {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

[[nodiscard]] inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// The system's text for an errno value, in the form Rust-style tools print it
// elsewhere in our messages ("No such file or directory (os error 2)").
[[nodiscard]] inline std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace merivane
