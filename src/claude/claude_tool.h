#pragma once
// Finding and asking Anthropic's `claude` command-line tool.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/shell.h"
#include "util/result.h"

namespace merivane {

// How long npm may take to name its global prefix.
inline constexpr std::chrono::milliseconds kNpmPrefixLimit{3000};

// The first `<piece>/name` along $PATH that is a regular file after
// following links (an empty or non-UTF-8 piece means the current directory,
// giving the bare name). The executable bit is not tested.
[[nodiscard]] std::optional<std::string> locate_on_path(const std::string& name);

// Where `claude` is: on $PATH (locate_on_path), else where its installers
// put it outside a desktop session's PATH: ~/.local/bin, ~/.claude/local,
// then npm's global prefix + /bin (asked of `npm config get prefix` only
// when npm is on PATH, for `npm_limit` at most; `stop` ends the wait). A
// regular file after following links, as above. Waits for npm: call it off
// the main thread. The place found is remembered for run_validation_query.
[[nodiscard]] std::optional<std::string> locate_claude(std::chrono::milliseconds npm_limit = kNpmPrefixLimit,
                                                       std::stop_token stop = {});

struct RunOutput {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Runs `program` directly (never through a shell) with standard input from
// the null device and both output streams captured while it runs. Past
// `limit` it is killed and reaped: "timed out after 60s"; the same when
// `stop` is requested: "stopped: the application is quitting". A program
// that cannot start: "spawn failed: " and the system's text. A bare relative
// name is taken from the current directory, never looked up on PATH.
[[nodiscard]] Result<RunOutput> run_with_limit(const std::string& program, std::vector<std::string> args,
                                               std::chrono::milliseconds limit, std::stop_token stop = {});

// The limit as the failure text shows it: "60" for 60 s, "0.5" for 500 ms.
[[nodiscard]] std::string limit_seconds_text(std::chrono::milliseconds limit);

// The wizard's three checks and its test prompt. None of them fails: every
// problem becomes part of the result object. The two that run `claude` wait
// for it: call them on a background thread, which `stop` can end early.
[[nodiscard]] Json check_claude_installed(std::chrono::milliseconds version_limit, std::stop_token stop = {});
[[nodiscard]] Json check_claude_auth();
[[nodiscard]] Json run_validation_query(const std::string& prompt, std::chrono::milliseconds limit,
                                        std::stop_token stop = {});

// Anthropic's Claude Code setup guide.
inline constexpr const char* kClaudeInstallUrl = "https://docs.anthropic.com/en/docs/claude-code/setup";

}  // namespace merivane
