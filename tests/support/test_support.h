#pragma once
// Shared test fixtures: scoped temporary directories, files, and an App on the
// headless shell with fast timings.
#include <filesystem>
#include <optional>
#include <string>

#include "support/headless_shell.h"
#include "app/app.h"

namespace merivane::testing {

namespace fs = std::filesystem;

// A fresh directory under $TMPDIR, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets an environment variable (or unsets it, given nothing) for as long as
// it lives, then puts back what was there, set or not.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_text(const fs::path& path, const std::string& text);
std::string read_text(const fs::path& path);
// Writes an executable script (mode 0755) with the given text.
void write_script(const fs::path& path, const std::string& text);

// Timings with every wait shortened (sleeps still happen, scaled down by
// `divisor`), for tests that do not measure the real gaps.
Timings fast_timings(int divisor = 100);

}  // namespace merivane::testing
