// The wizard's commands through the headless shell, with small `claude`
// programs written into a temporary PATH directory: detection, the version
// and validation runs with their time limits, the sign-in check and the
// saved wizard state.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>

#include "claude/claude_tool.h"
#include "support/headless_shell.h"
#include "app/app.h"
#include "base/bundle_config.h"
#include "support/test_support.h"

namespace merivane {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_script;
using testing::write_text;
using namespace std::chrono_literals;

// Moves the process into another directory for one scope. The working directory belongs to the
// whole process, so the destructor must put the old one back, or later tests would run in this
// one's temporary directory. The old path is read in the initialiser list, before the body changes
// directory.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Signal 0 delivers nothing and only asks whether the process can be signalled. A child that has
// died but has not been waited for still counts as alive, so a false answer for one of our
// children means it was both killed and reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class WizardCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(home());
    fs::create_directories(data());
  }

  // The App is built lazily so a test can choose its limits first.
  App& app() {
    if (!app_) {
      AppOptions options;
      // The limits are copied here, on the first call. A test that changes `timings` after
      // anything has gone through app(), call() or ok() changes only the fixture's copy, and the
      // App goes on with the old limits.
      options.timings = timings;
      app_ = std::make_unique<App>(shell_, decide_start({data(), data() / "resources", {}}, {}), std::move(options));
      app_->install();
    }
    return *app_;
  }

  // Builds the App first, so its commands are installed before the page named "setup" asks for
  // one. The Result is handed back as it is, which suits tests that expect a command to fail; the
  // others use ok().
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    app();
    return shell_.call("setup", name, std::move(args));
  }

  // A failed command is recorded as a test failure but does not stop the test, and null is
  // returned in place of an answer. A comparison with nullptr can therefore hold after a failure;
  // it is the EXPECT here that still fails the test.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().text);
    return r ? *r : Json();
  }

  // The test's PATH holds only bin(); the programs find their own tools.
  void claude(const std::string& body) { write_script(bin() / "claude", "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body); }

  fs::path bin() const { return tmp / "bin"; }
  fs::path home() const { return tmp / "home"; }
  fs::path data() const { return tmp / "data"; }

  // The order of these members matters. The temporary directory comes first because the two
  // environment overrides are built from its path, and app_ comes last so that it is destroyed
  // before the shell it was built on and before PATH and HOME are put back.
  TempDir tmp;
  Timings timings;
  ScopedEnv path_env{"PATH", (tmp.path() / "bin").string()};
  ScopedEnv home_env{"HOME", (tmp.path() / "home").string()};
  HeadlessShell shell_{app_identity()};
  std::unique_ptr<App> app_;
};

// ---- check_claude_installed ----------------------------------------------

TEST_F(WizardCommands, FindsClaudeAndReportsItsTrimmedVersion) {
  // The script exits with 9 unless `--version` is its sole argument, and a failing run yields a
  // null version, so the expected text also proves how the program was called. Only the outer
  // blanks and newlines go; the spaces inside the version stay.
  claude("[ \"$1\" = --version ] && [ $# = 1 ] || exit 9\nprintf '  2.0.14 (Claude Code)\\n\\n'\n");
  Json r = ok("check_claude_installed");
  EXPECT_EQ(r, (Json{{"installed", true}, {"path", (bin() / "claude").string()}, {"version", "2.0.14 (Claude Code)"}}));
}

TEST_F(WizardCommands, VersionRunOutcomes) {
  struct Case {
    const char* what;
    std::string body;
    Json version;
  };
  // A run that fails gives null even if it printed a version first, while a clean run that prints
  // nothing gives an empty string. In the third case the bytes octal 377 and 300 are each replaced
  // by one U+FFFD, and the `2` after them is kept. The expected literal is split before that `2`
  // because a hex escape would otherwise take it in as another digit.
  const Case cases[] = {
      {"exit status 1", "echo 1.0.0\nexit 1\n", nullptr},
      {"killed by a signal", "kill -9 $$\n", nullptr},
      {"invalid UTF-8 replaced", "printf 'v\\377\\3002 <b>&\\n'\n", "v\xEF\xBF\xBD\xEF\xBF\xBD" "2 <b>&"},
      {"empty output", "exit 0\n", ""},
  };
  for (const auto& c : cases) {
    claude(c.body);
    Json r = ok("check_claude_installed");
    EXPECT_EQ(r["installed"], true) << c.what;
    EXPECT_EQ(r["path"], (bin() / "claude").string()) << c.what;
    EXPECT_EQ(r["version"], c.version) << c.what;
  }
}

// Being installed depends on the file being there, not on its being runnable. Without execute
// permission the version run cannot start, which leaves the version null but still reports the
// path.
TEST_F(WizardCommands, NotExecutableClaudeIsInstalledWithoutVersion) {
  write_text(bin() / "claude", "not a program");
  ::chmod((bin() / "claude").c_str(), 0644);
  EXPECT_EQ(ok("check_claude_installed"),
            (Json{{"installed", true}, {"path", (bin() / "claude").string()}, {"version", nullptr}}));
}

TEST_F(WizardCommands, SlowVersionRunIsKilledAfterTheLimit) {
  timings.claude_version_limit = 300ms;
  // `exec` makes sleep take over the shell's process, so the number written to the file is that of
  // the process still running at the limit. The version is printed before the wait, which shows
  // that output from an overrunning run is dropped rather than reported.
  claude("echo $$ > \"" + (tmp / "pid").string() + "\"\necho 1.0.0\nexec sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  Json r = ok("check_claude_installed");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, AppOptions{}.timings.claude_version_limit) << "the run must end at the App's limit, not the default";
  EXPECT_EQ(r["installed"], true);
  EXPECT_EQ(r["version"], nullptr);
  pid_t pid = std::stoi(read_text(tmp / "pid"));
  EXPECT_FALSE(alive(pid)) << "the overrunning program was not killed and reaped";
}

// The product's limit is 8 seconds: a launch builds its App from default
// options, and the run above shows the command kills at the limit the App
// holds, so the seconds themselves are not waited out.
TEST_F(WizardCommands, RealVersionLimitIsEightSeconds) {
  EXPECT_EQ(AppOptions{}.timings.claude_version_limit, 8s);
  EXPECT_EQ(app().timings().claude_version_limit, 8s) << "the App keeps the limit a launch gives it";
}

TEST_F(WizardCommands, NoClaudeAnywhere) {
  EXPECT_EQ(ok("check_claude_installed"), (Json{{"installed", false}, {"path", nullptr}, {"version", nullptr}}));
  EXPECT_EQ(ok("run_validation_query", {{"prompt", "hi"}}),
            (Json{{"success", false}, {"stdout", ""}, {"stderr", "claude binary not found on PATH"}, {"duration_ms", 0}}));
  // Here PATH is removed altogether, which differs from the earlier calls, where it was set but
  // led to a directory without `claude`.
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(ok("check_claude_installed")["installed"], false);
}

// Five PATH pieces are tried in order: a directory named `claude`, a piece that is not UTF-8, a
// dangling link, a link to a real script, and a plain script. The fourth wins, so links are
// followed when deciding what counts, yet the reported path is that of the link and not of its
// target.
TEST_F(WizardCommands, SearchOrderAndWhatCountsAsTheTool) {
  fs::path first = tmp / "first", second = tmp / "second", third = tmp / "third";
  fs::create_directories(first / "claude");  // a directory is passed over
  fs::create_directories(second);
  fs::create_directory_symlink(tmp / "nowhere", second / "claude");  // dangling link
  fs::create_directories(third);
  write_script(tmp / "real-claude", "#!/bin/sh\necho linked\n");
  fs::create_symlink(tmp / "real-claude", third / "claude");
  write_script(bin() / "claude", "#!/bin/sh\necho later\n");
  // The literal is in two parts because the `d` of "dir" is itself a hex digit and would be read
  // as part of the escape.
  std::string invalid = "/no\xff" "dir";
  ScopedEnv path("PATH", first.string() + ":" + invalid + ":" + second.string() + ":" + third.string() + ":" +
                             bin().string());
  Json r = ok("check_claude_installed");
  EXPECT_EQ(r["path"], (third / "claude").string());
  EXPECT_EQ(r["version"], "linked");
}

// A desktop session's PATH lacks the folders Claude Code's installers use:
// each is looked at after PATH, in order, and the test prompt runs the
// program the check found.
TEST_F(WizardCommands, FindsClaudeWhereItsInstallersPutItOutsidePath) {
  // The places are filled from the last one searched to the first, so each new file must take over
  // from the one before: npm's prefix, then .claude/local, then .local/bin, and finally PATH
  // itself. Filling them the other way round would leave the first answer standing and prove
  // nothing about the order.
  fs::path local_bin = home() / ".local" / "bin" / "claude";
  fs::path claude_local = home() / ".claude" / "local" / "claude";
  fs::path npm_prefix = tmp / "npm global";
  fs::path npm_bin = npm_prefix / "bin" / "claude";
  auto tool = [](const std::string& name) {
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + name + "; else echo \"" + name + " $2\"; fi\n";
  };
  // The fake npm answers one exact command line and fails on any other. The prefix it prints
  // contains a space, so the whole line has to be taken as the path.
  write_script(bin() / "npm", "#!/bin/sh\n[ \"$*\" = 'config get prefix' ] || exit 3\necho '" +
                                  npm_prefix.string() + "'\n");
  write_script(npm_bin, tool("npm"));
  EXPECT_EQ(ok("check_claude_installed"), (Json{{"installed", true}, {"path", npm_bin.string()}, {"version", "npm"}}));
  write_script(claude_local, tool("local"));
  EXPECT_EQ(ok("check_claude_installed")["path"], claude_local.string());
  write_script(local_bin, tool("dot-local"));
  EXPECT_EQ(ok("check_claude_installed"),
            (Json{{"installed", true}, {"path", local_bin.string()}, {"version", "dot-local"}}));
  Json r = ok("run_validation_query", {{"prompt", "hello"}});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["stdout"], "dot-local hello\n");
  claude("echo on-path\n");  // PATH still comes first
  EXPECT_EQ(ok("check_claude_installed")["path"], (bin() / "claude").string());
}

// With no `claude` on PATH or in the home folders, the search gets as far as asking npm. The
// script would sleep for 60 seconds, so finishing within 20 means it was cut off, and the overall
// answer is then simply that nothing is installed.
TEST_F(WizardCommands, NpmThatDoesNotAnswerIsNotWaitedForLong) {
  fs::path pid = tmp / "npm.pid";
  write_script(bin() / "npm", "#!/bin/sh\nPATH=/usr/bin:/bin\necho $$ > '" + pid.string() + "'\nexec sleep 60\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("check_claude_installed"), (Json{{"installed", false}, {"path", nullptr}, {"version", nullptr}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(alive(std::stoi(read_text(pid)))) << "npm was left running";
}

TEST_F(WizardCommands, EmptyPathPieceMeansTheCurrentDirectory) {
  fs::path cwd = tmp / "cwd";
  write_script(cwd / "claude", "#!/bin/sh\necho from-cwd\n");
  ScopedCwd in(cwd);
  // A PATH directory holding another `claude` comes after the empty piece;
  // the bare name must run the file here, not be looked up on PATH.
  ScopedEnv path("PATH", "/nonexistent::" + bin().string());
  claude("echo from-path\n");
  Json r = ok("check_claude_installed");
  EXPECT_EQ(r["path"], "claude");
  EXPECT_EQ(r["version"], "from-cwd");
  // A non-UTF-8 piece counts as empty too.
  ScopedEnv odd("PATH", std::string("/x\xfe") + ":" + bin().string());
  // PATH now has two pieces, the odd one and bin(), and bin() holds a `claude` of its own. Getting
  // the bare name back shows that the odd piece was taken as the current directory and not
  // skipped.
  EXPECT_EQ(ok("check_claude_installed")["path"], "claude");
}

// ---- run_validation_query -------------------------------------------------

TEST_F(WizardCommands, ValidationPassesArgumentsDirectlyAndReportsStreams) {
  fs::path args_file = tmp / "args";
  // Every argument is written inside its own brackets, so an argument that was split, joined or
  // altered would show in the file.
  claude("for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"" + args_file.string() +
         "\"\nprintf 'Handshake is working.\\n'\nprintf 'note\\n' >&2\n");
  // The prompt carries a semicolon, a command substitution and both kinds of quote. Had it passed
  // through a shell, the quotes would have been lost and a file named `pwned` created; both are
  // checked below.
  const std::string prompt = "Reply with exactly the three words: handshake is working; $(touch pwned) 'q' \"d\"";
  Json r = ok("run_validation_query", {{"prompt", prompt}});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["stdout"], "Handshake is working.\n");
  EXPECT_EQ(r["stderr"], "note\n");
  EXPECT_GE(r["duration_ms"].get<long long>(), 0);
  EXPECT_EQ(read_text(args_file), "[-p][" + prompt + "]");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

// Unlike the version, both streams come back untrimmed, with their final newlines, and a failing
// run still returns whatever it printed. Success follows the exit status alone.
TEST_F(WizardCommands, ValidationOutcomes) {
  struct Case {
    const char* what;
    std::string body;
    bool success;
    std::string out, err;
  };
  const Case cases[] = {
      // The native side does not judge the answer; the page does.
      {"exit 0 with other text", "echo 'Something else'\n", true, "Something else\n", ""},
      {"failure with empty stderr", "printf 'partial answer'\nexit 3\n", false, "partial answer", ""},
      {"failure with stderr", "echo 'Error: not logged in' >&2\nexit 1\n", false, "", "Error: not logged in\n"},
  };
  for (const auto& c : cases) {
    claude(c.body);
    Json r = ok("run_validation_query", {{"prompt", "p"}});
    EXPECT_EQ(r["success"], c.success) << c.what;
    EXPECT_EQ(r["stdout"], c.out) << c.what;
    EXPECT_EQ(r["stderr"], c.err) << c.what;
  }
}

TEST_F(WizardCommands, ChattyProgramIsDrainedWhileItRuns) {
  // Far more than a pipe holds on both streams; a reader that waited for the
  // exit first would deadlock until the limit and lose the output.
  timings.claude_validation_limit = 20s;
  claude("i=0\nwhile [ $i -lt 40 ]; do head -c 50000 /dev/zero | tr '\\0' o; head -c 50000 /dev/zero | tr '\\0' e >&2; "
         "i=$((i+1)); done\necho\necho handshake is working\n");
  Json r = ok("run_validation_query", {{"prompt", "p"}});
  EXPECT_EQ(r["success"], true);
  std::string out = r["stdout"];
  // The loop writes 50,000 bytes to each stream 40 times, which makes 2,000,000. Standard output
  // then gets one newline from the bare echo and 21 bytes from "handshake is working" with its
  // newline.
  EXPECT_EQ(out.size(), 2'000'000u + 1 + 21);
  EXPECT_TRUE(out.ends_with("\nhandshake is working\n"));
  EXPECT_EQ(r["stderr"].get<std::string>().size(), 2'000'000u);
}

TEST_F(WizardCommands, ValidationThatOverrunsIsKilled) {
  // A whole number of seconds, since the expected message gives the limit in seconds: 1000 ms
  // reads as "1s". The text already printed is discarded, so the page sees empty stdout and the
  // message in stderr.
  timings.claude_validation_limit = 1000ms;
  claude("echo $$ > \"" + (tmp / "pid").string() + "\"\necho started\nexec sleep 60\n");
  Json r = ok("run_validation_query", {{"prompt", "p"}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["stdout"], "");
  EXPECT_EQ(r["stderr"], "timed out after 1s");
  EXPECT_GE(r["duration_ms"].get<long long>(), 1000);
  EXPECT_FALSE(alive(std::stoi(read_text(tmp / "pid"))));
}

// The product's limit is a minute: a launch builds its App from default
// options, and the overrun above shows the command kills at the limit the
// App holds and names it, so the minute itself is not waited out.
TEST_F(WizardCommands, RealValidationLimitIsSixtySeconds) {
  EXPECT_EQ(AppOptions{}.timings.claude_validation_limit, 60s);
  EXPECT_EQ(app().timings().claude_validation_limit, 60s) << "the App keeps the limit a launch gives it";
  EXPECT_EQ(limit_seconds_text(AppOptions{}.timings.claude_validation_limit), "60") << "a run past it says \"timed out after 60s\"";
}

// ---- answering later --------------------------------------------------------

// The checks that run `claude` answer from their own thread: while one runs,
// the main loop goes on (posted work, other commands), a second call runs
// beside it, and each page call gets its own answer.
TEST_F(WizardCommands, WaitingCommandsLeaveTheMainLoopFreeAndAnswerEachCall) {
  timings.claude_validation_limit = 20s;
  fs::path gate = tmp / "gate";
  // Each run waits until the test opens the gate, then answers with its prompt.
  claude("while [ ! -e \"" + gate.string() + "\" ]; do sleep 0.02; done\necho \"answer to $2\"\n");
  // call_async goes straight to the shell, without the fixture's call(), so the App has to be
  // built and installed by hand first.
  app();
  std::vector<std::pair<std::string, Result<Json>>> answers;
  for (const char* prompt : {"first", "second"})
    shell_.call_async("setup", "run_validation_query", Json{{"prompt", prompt}},
                      [&, prompt](Result<Json> r) { answers.emplace_back(prompt, std::move(r)); });
  EXPECT_TRUE(answers.empty()) << "the calls must not be answered before `claude` ends";

  bool posted_ran = false;
  ASSERT_TRUE(shell_.post([&] { posted_ran = true; }));
  // Exactly one piece of work is waiting, the one just posted. Both programs are still held at the
  // gate, so neither has an answer to deliver.
  EXPECT_EQ(shell_.pump(), 1u);
  EXPECT_TRUE(posted_ran);
  EXPECT_EQ(ok("get_install_url"), kClaudeInstallUrl) << "another command answers meanwhile";
  EXPECT_TRUE(answers.empty());

  write_text(gate, "");
  ASSERT_TRUE(shell_.run_until([&] { return answers.size() == 2; }, 20s));
  // The two runs may finish in either order, so the answers are keyed by prompt before they are
  // compared.
  std::map<std::string, std::string> out;
  for (auto& [prompt, r] : answers) {
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ((*r)["success"], true);
    out[prompt] = (*r)["stdout"];
  }
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"first", "answer to first\n"}, {"second", "answer to second\n"}}));
}

// Quitting while `claude` runs ends it and its thread at once, and the page's
// call is never answered with a made-up result.
TEST_F(WizardCommands, QuittingStopsARunningCheck) {
  timings.claude_validation_limit = 60s;
  claude("echo $$ > \"" + (tmp / "pid").string() + "\"\nexec sleep 60\n");
  app();
  bool answered = false;
  shell_.call_async("setup", "run_validation_query", Json{{"prompt", "p"}}, [&](Result<Json>) { answered = true; });
  // The redirection creates the file before echo writes to it, so its existence is not enough: an
  // empty text would make std::stoi throw. The wait also ensures that the program is really
  // running when the quit is asked for.
  ASSERT_TRUE(shell_.run_until([&] { return fs::exists(tmp / "pid") && !read_text(tmp / "pid").empty(); }, 10s));
  pid_t pid = std::stoi(read_text(tmp / "pid"));

  auto start = std::chrono::steady_clock::now();
  shell_.request_exit(0);
  ASSERT_TRUE(shell_.run_until([&] { return shell_.exit_code().has_value(); }));
  // join_threads returns the names of the threads still running after its limit, so an empty list
  // means they have all ended. The time check that follows is well under the program's 60 seconds,
  // so it was the quit that ended the run.
  EXPECT_TRUE(app_->join_threads(5s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(alive(pid)) << "the running `claude` was left behind";
  // One more turn of the loop gives a late answer its chance to arrive before the flag is checked.
  shell_.pump();
  EXPECT_FALSE(answered) << "the loop has ended; nothing answers a page that is gone";
}

// ---- check_claude_auth and get_install_url ----------------------------------

TEST_F(WizardCommands, SignInCheckReadsOnlyTheUserId) {
  const Json out = Json{{"logged_in", false}, {"user_id", nullptr}};
  EXPECT_EQ(ok("check_claude_auth"), out) << "no file";
  struct Case {
    const char* text;
    Json expected;
  };
  // Signed in means that the file parses as an object whose `userID`, spelled exactly so, is a
  // string. A number, a null, another spelling, an array, a missing brace and an empty file all
  // give the same answer as no file, not an error.
  const Case cases[] = {
      {R"({"userID": "abc123", "other": [1, 2]})", Json{{"logged_in", true}, {"user_id", "abc123"}}},
      {R"({"userID": 42})", out},
      {R"({"userID": null})", out},
      {R"({"userid": "abc"})", out},
      {R"(["userID", "abc"])", out},
      {R"({"userID": "abc")", out},
      {"", out},
  };
  for (const auto& c : cases) {
    write_text(home() / ".claude.json", c.text);
    EXPECT_EQ(ok("check_claude_auth"), c.expected) << c.text;
    EXPECT_EQ(read_text(home() / ".claude.json"), c.text) << "the file must not change";
  }
}

TEST_F(WizardCommands, InstallUrlIsTheSetupGuide) {
  std::string url = ok("get_install_url");
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/en/docs/claude-code/setup")) << url;
}

// ---- wizard_save_state / wizard_load_state -------------------------------

TEST_F(WizardCommands, SavedStateIsSortedIndentedAndLoadsBackCompact) {
  Json saved = ok("wizard_save_state", {{"dataDir", data().string()},
                                        {"currentStep", "register"},
                                        {"dataJson", R"({"workingDir":"/w","claudePath":"/b/claude","n":{}})"}});
  EXPECT_EQ(saved, nullptr);
  std::string text = read_text(data() / "wizard_state.json");
  auto at = text.find("\"saved_at\": \"");
  ASSERT_NE(at, std::string::npos) << text;
  // 13 is the length of the text searched for, up to and including the opening quote of the value,
  // so the stamp runs from there to the next quote. It holds Unix seconds as a string and varies
  // from run to run, so it is cut out here and put back into the expected text.
  std::string stamp = text.substr(at + 13, text.find('"', at + 13) - at - 13);
  long long secs = std::stoll(stamp);
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::llabs(now - secs), 5);
  EXPECT_EQ(text,
            "{\n"
            "  \"current_step\": \"register\",\n"
            "  \"data\": {\n"
            "    \"claudePath\": \"/b/claude\",\n"
            "    \"n\": {},\n"
            "    \"workingDir\": \"/w\"\n"
            "  },\n"
            "  \"saved_at\": \"" + stamp + "\"\n"
            "}");
  // A finished save must leave no temporary file beside the state.
  EXPECT_FALSE(fs::exists(data() / "wizard_state.json.tmp"));
  EXPECT_EQ(ok("wizard_load_state", {{"dataDir", data().string()}}),
            Json::array({"register", R"({"claudePath":"/b/claude","n":{},"workingDir":"/w"})"}));
}

TEST_F(WizardCommands, InvalidDataJsonIsSavedAsAnEmptyObject) {
  ok("wizard_save_state", {{"dataDir", data().string()}, {"currentStep", "welcome"}, {"dataJson", "{not json"}});
  EXPECT_EQ(Json::parse(read_text(data() / "wizard_state.json"))["data"], Json::object());
  EXPECT_EQ(ok("wizard_load_state", {{"dataDir", data().string()}}), Json::array({"welcome", "{}"}));
}

TEST_F(WizardCommands, SaveIntoAMissingDirectoryFailsAndCreatesNothing) {
  fs::path missing = tmp / "missing";
  auto r = call("wizard_save_state", {{"dataDir", missing.string()}, {"currentStep", "welcome"}, {"dataJson", "{}"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(WizardCommands, FailedReplaceKeepsThePreviousState) {
  ok("wizard_save_state", {{"dataDir", data().string()}, {"currentStep", "validate"}, {"dataJson", "{}"}});
  std::string before = read_text(data() / "wizard_state.json");
  // Files may not grow past a few bytes: the new state cannot be written.
  struct rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default SIGXFSZ ends the process that writes past its file size limit. With the signal
  // ignored, the write fails with an error instead, which the command can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays as it was, because an ordinary process
  // could not raise it again afterwards.
  struct rlimit small = {8, saved.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Both the limit and the handler are restored right after this call and before any assertion,
  // since a failing ASSERT returns from the test at once and would leave them in force for the
  // rest of the process.
  auto r = call("wizard_save_state", {{"dataDir", data().string()}, {"currentStep", "done"}, {"dataJson", "{}"}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "File too large (os error 27)");
  EXPECT_EQ(read_text(data() / "wizard_state.json"), before);
}

TEST_F(WizardCommands, LoadGivesNullForEveryProblem) {
  EXPECT_EQ(ok("wizard_load_state", {{"dataDir", data().string()}}), nullptr) << "missing file";
  // Null covers text that does not parse, a top level that is not an object, a missing field, and
  // a step that is not a string.
  const char* texts[] = {"", "   ", "{broken", "[\"register\", {}]", R"({"current_step": "register"})",
                         R"({"current_step": 5, "data": {}})", R"({"data": {}})"};
  for (const char* t : texts) {
    write_text(data() / "wizard_state.json", t);
    EXPECT_EQ(ok("wizard_load_state", {{"dataDir", data().string()}}), nullptr) << t;
  }
  // A `data` field that is present but null is not a missing one: the state loads, and its data
  // comes back as the JSON text "null".
  write_text(data() / "wizard_state.json", R"({"current_step": "done", "data": null})");
  EXPECT_EQ(ok("wizard_load_state", {{"dataDir", data().string()}}), Json::array({"done", "null"}));
}

// A wrong type or a missing argument makes the call itself fail. That differs from a validation
// run that went badly, which is a successful call whose answer has `success` set to false.
TEST_F(WizardCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  auto r = call("wizard_save_state", {{"dataDir", data().string()}, {"currentStep", 3}, {"dataJson", "{}"}});
  EXPECT_FALSE(r.has_value());
  r = call("run_validation_query", Json::object());
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(data() / "wizard_state.json"));
}

}  // namespace
}  // namespace merivane
