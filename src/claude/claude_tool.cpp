/*
 * Finds the `claude` program, runs it under a time limit and reports the outcome as JSON. The
 * search tries PATH, then two folders under the home directory, then npm's global prefix, and
 * stores its result in one mutex-guarded variable that the test prompt reads before searching
 * again. Child processes start through run_with_limit, which turns a quit or a timeout into an
 * error text. The login check starts no process; it reads the user's configuration file.
 */
#include "claude/claude_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "util/fs.h"
#include "util/home.h"
#include "util/text_utf8.h"

namespace merivane {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// stat follows links, so a symlink to the program counts, while a folder or a dangling link does
// not.
bool regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The place check_claude_installed found last: the test prompt runs the
// same program the wizard showed.
std::mutex found_mu;
std::optional<std::string> found;

// Nothing found is stored too, so a failed search clears an earlier location.
void remember(const std::optional<std::string>& location) {
  std::lock_guard lock(found_mu);
  found = location;
}

// npm's global prefix + "/bin/claude", when npm is on PATH and names an
// absolute prefix in time.
std::optional<std::string> npm_global_claude(milliseconds limit, std::stop_token stop) {
  auto npm = locate_on_path("npm");
  if (!npm) return std::nullopt;
  auto run = run_with_limit(*npm, {"config", "get", "prefix"}, limit, stop);
  if (!run || !run->status.success()) return std::nullopt;
  std::string prefix(trim_unicode_space(run->out));
  // A newline left after trimming means npm printed more than one line, which cannot be taken as a
  // path.
  if (prefix.empty() || prefix.front() != '/' || !utf8_valid(prefix) || prefix.find('\n') != std::string::npos)
    return std::nullopt;
  std::string candidate = (fs::path(prefix) / "bin" / "claude").string();
  if (regular_file(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> locate_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    // In "/usr/bin::/bin" the middle piece is empty and gives the bare name, which stat resolves
    // against the current directory.
    std::string candidate =
        utf8_valid(piece) && !piece.empty() ? (fs::path(std::string(piece)) / name).string() : name;
    if (regular_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> locate_claude(milliseconds npm_limit, std::stop_token stop) {
  auto location = locate_on_path("claude");
  // A desktop session's PATH often lacks the installers' folders.
  if (auto home = home_dir(); !location && home) {
    for (const fs::path& place : {*home / ".local" / "bin" / "claude", *home / ".claude" / "local" / "claude"})
      if (regular_file(place.string())) {
        location = place.string();
        break;
      }
  }
  // Last because it starts a process and can take up to npm_limit; the earlier places cost only a
  // stat each.
  if (!location) location = npm_global_claude(npm_limit, stop);
  remember(location);
  return location;
}

// Whole seconds print without a fraction: 8000 ms gives "8", 1500 ms gives "1.5".
std::string limit_seconds_text(milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(limit.count()) / 1000.0);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(limit.count()) + "ms";
}

// A program that ran and exited with a failure is still a result here; callers must look at
// `status` themselves.
Result<RunOutput> run_with_limit(const std::string& program, std::vector<std::string> args, milliseconds limit,
                                 std::stop_token stop) {
  SpawnOptions options;
  // A name without a slash would be searched on PATH by exec; the location
  // found for an empty PATH piece means the current directory.
  options.program = program.find('/') == std::string::npos ? "./" + program : program;
  options.args = std::move(args);
  auto captured = run_captured(std::move(options), limit, stop);
  if (!captured) return fail("spawn failed: ", captured.error());
  // Tested before the timeout, since a missing status would otherwise report a quit as a timeout.
  if (captured->stopped) return fail("stopped: the application is quitting");
  if (captured->timed_out || !captured->status)
    return fail("timed out after " + limit_seconds_text(limit) + "s");
  return RunOutput{std::move(captured->out), std::move(captured->err), *captured->status};
}

Json check_claude_installed(milliseconds version_limit, std::stop_token stop) {
  auto location = locate_claude(kNpmPrefixLimit, stop);
  if (!location) return Json{{"installed", false}, {"path", nullptr}, {"version", nullptr}};
  // Stays null when the version run fails or times out; the program still counts as installed.
  Json version = nullptr;
  if (auto run = run_with_limit(*location, {"--version"}, version_limit, stop); run && run->status.success())
    version = std::string(trim_unicode_space(utf8_lossy(run->out)));
  return Json{{"installed", true}, {"path", utf8_lossy(*location)}, {"version", version}};
}

Json check_claude_auth() {
  Json no = Json{{"logged_in", false}, {"user_id", nullptr}};
  auto home = home_dir();
  if (!home) return no;
  auto text = read_file(*home / ".claude.json");
  if (!text) return no;
  Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return no;  // also a document that did not parse
  auto it = doc.find("userID");
  if (it == doc.end() || !it->is_string()) return no;
  return Json{{"logged_in", true}, {"user_id", *it}};
}

Json run_validation_query(const std::string& prompt, milliseconds limit, std::stop_token stop) {
  std::optional<std::string> location;
  {
    // The lock ends with this block: locate_claude takes the same mutex through remember(), and
    // holding it here would deadlock.
    std::lock_guard lock(found_mu);
    location = found;
  }
  // The remembered file may have been removed since, so it is checked again before use.
  if (!location || !regular_file(*location)) location = locate_claude(kNpmPrefixLimit, stop);
  if (!location)
    return Json{{"success", false}, {"stdout", ""}, {"stderr", "claude binary not found on PATH"}, {"duration_ms", 0}};
  // Started after the search, so duration_ms leaves out any time spent asking npm.
  auto start = std::chrono::steady_clock::now();
  auto run = run_with_limit(*location, {"-p", prompt}, limit, stop);
  auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  if (!run)
    return Json{{"success", false}, {"stdout", ""}, {"stderr", run.error().text}, {"duration_ms", took.count()}};
  return Json{{"success", run->status.success()},
              {"stdout", utf8_lossy(run->out)},
              {"stderr", utf8_lossy(run->err)},
              {"duration_ms", took.count()}};
}

}  // namespace merivane
