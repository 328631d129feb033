// Registration with Claude Code through the headless shell, with a temporary
// HOME: the practice-db entry in .claude.json and the bundled skills copied
// into ~/.claude/skills.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "support/headless_shell.h"
#include "app/app.h"
#include "base/bundle_config.h"
#include "support/test_support.h"

namespace merivane {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

constexpr const char* kPython = "/data/venv/bin/python";

class ClaudeConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    write_text(practice() / "src" / "practice_db_server.py", "");
    app_.install();
  }

  Result<Json> call(const std::string& name, Json args) { return shell_.call("setup", name, std::move(args)); }
  Result<Json> register_mcp(const std::string& working_dir, const std::string& python = kPython) {
    return call("register_practice_db_mcp", {{"workingDir", working_dir}, {"pythonPath", python}});
  }
  Result<Json> install(const std::string& resources) {
    return call("install_bundled_skills", {{"resourcesDir", resources}});
  }

  fs::path home() const { return tmp / "home"; }
  // A practice folder the setup made: it holds the server script.
  fs::path practice() const { return tmp / "practice"; }
  fs::path config() const { return home() / ".claude.json"; }
  fs::path skills() const { return home() / ".claude" / "skills"; }

  TempDir tmp;
  ScopedEnv home_env{"HOME", (tmp.path() / "home").string()};
  HeadlessShell shell_{app_identity()};
  App app_{shell_, decide_start({tmp / "data", tmp / "resources", {}}, {})};
};

// The entry the wizard writes for the working directory `practice`.
std::string entry_for(const fs::path& practice) {
  return "    \"practice-db\": {\n"
         "      \"args\": [\n"
         "        \"" + (practice / "src" / "practice_db_server.py").string() + "\"\n"
         "      ],\n"
         "      \"command\": \"/data/venv/bin/python\"\n"
         "    }";
}

TEST_F(ClaudeConfig, RegistrationTable) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nothing: no file
    std::string working_dir;
    std::string after_or_error;  // the whole file afterwards, or the failure text
    bool fails = false;
  };
  const std::string kEntry = entry_for(practice());
  const std::string dir = practice().string();
  const std::string only_entry = std::string("{\n  \"mcpServers\": {\n") + kEntry + "\n  }\n}";
  const Case cases[] = {
      {"absent", std::nullopt, dir, only_entry},
      {"blank", " \n\t\n", dir, only_entry},
      {"trailing slash", std::nullopt, dir + "/", only_entry},
      {"mcpServers null", R"({"mcpServers": null})", dir, only_entry},
      {"other members kept and sorted",
       R"({"userID": "u1", "numStartups": 12, "big": 9007199254740993, "ratio": 0.1, "a": {"z": 1, "b": [true, null]}})",
       dir,
       std::string("{\n  \"a\": {\n    \"b\": [\n      true,\n      null\n    ],\n    \"z\": 1\n  },\n") +
           "  \"big\": 9007199254740993,\n  \"mcpServers\": {\n" + kEntry +
           "\n  },\n  \"numStartups\": 12,\n  \"ratio\": 0.1,\n  \"userID\": \"u1\"\n}"},
      {"existing entry with env replaced, second server kept",
       R"({"mcpServers": {"zeta": {"command": "z", "args": []}, "practice-db": {"command": "old", "args": ["x"], "env": {"K": "V"}}}})",
       dir,
       std::string("{\n  \"mcpServers\": {\n") + kEntry +
           ",\n    \"zeta\": {\n      \"args\": [],\n      \"command\": \"z\"\n    }\n  }\n}"},
      {"duplicate key: the later value wins", R"({"k": 1, "k": 2})", dir,
       std::string("{\n  \"k\": 2,\n  \"mcpServers\": {\n") + kEntry + "\n  }\n}"},
      {"a list", "[1, 2]", dir, "merge failed: config JSON must be a JSON object", true},
      {"a string", "\"text\"", dir, "merge failed: config JSON must be a JSON object", true},
      {"syntax error", "{\n  \"a\": 1,\n  \"b\" 2\n}", dir,
       "merge failed: parse error at line 3, column 7: syntax error while parsing object separator - unexpected "
       "number literal; expected ':'",
       true},
      {"mcpServers a string", R"({"mcpServers": "none"})", dir,
       "merge failed: \"mcpServers\" in .claude.json must be a JSON object, but it is a string", true},
      {"mcpServers a list", R"({"mcpServers": []})", dir,
       "merge failed: \"mcpServers\" in .claude.json must be a JSON object, but it is a list", true},
      {"number out of range", R"({"x": 1e999})", dir, "merge failed: number overflow parsing '1e999'",
       true},
      {"not UTF-8", "{\"name\": \"caf\xe9\"}", dir,
       "read failed: " + (tmp.path() / "home" / ".claude.json").string() +
           " is not UTF-8 text; it was left unchanged",
       true},
  };
  for (const auto& c : cases) {
    fs::remove(config());
    if (c.before) write_text(config(), *c.before);
    auto r = register_mcp(c.working_dir);
    if (c.fails) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().text, c.after_or_error) << c.what;
      EXPECT_EQ(read_text(config()), *c.before) << c.what << ": the file must stay as it was";
    } else {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text;
      EXPECT_EQ(*r, nullptr);
      EXPECT_EQ(read_text(config()), c.after_or_error) << c.what;
    }
    EXPECT_FALSE(fs::exists(home() / ".claude.json.tmp")) << c.what;
  }
}

TEST_F(ClaudeConfig, AFolderWithoutTheServerScriptIsRefusedAndNothingIsWritten) {
  fs::path empty = tmp / "empty";
  fs::create_directories(empty / "src" / "practice_db_server.py");  // a folder by that name is not the script
  for (const fs::path& dir : {tmp / "nowhere", empty}) {
    for (const char* before : {"", R"({"userID": "u"})"}) {
      fs::remove(config());
      if (*before) write_text(config(), before);
      auto r = register_mcp(dir.string());
      ASSERT_FALSE(r.has_value()) << dir;
      EXPECT_EQ(r.error().text, "This folder does not hold your practice's files: " +
                                    (dir / "src" / "practice_db_server.py").string() +
                                    " is missing. Choose the folder you set your practice up in and register again.");
      EXPECT_EQ(fs::exists(config()), *before != 0) << dir;
      if (*before) {
        EXPECT_EQ(read_text(config()), before);
      }
    }
  }
}

TEST_F(ClaudeConfig, RegisteringTwiceIsByteIdentical) {
  write_text(config(), R"({"userID": "u", "mcpServers": {"other": {"command": "o", "args": ["1"]}}, "f": 1.5e300})");
  ASSERT_TRUE(register_mcp(practice().string()));
  std::string first = read_text(config());
  ASSERT_TRUE(register_mcp(practice().string()));
  EXPECT_EQ(read_text(config()), first);
}

TEST_F(ClaudeConfig, ScriptPathJoinsAsComponents) {
  {
    // An empty folder is the current directory's script.
    fs::path old = fs::current_path();
    fs::current_path(practice());
    auto r = register_mcp("");
    fs::current_path(old);
    ASSERT_TRUE(r) << r.error().text;
  }
  EXPECT_EQ(Json::parse(read_text(config()))["mcpServers"]["practice-db"]["args"],
            Json::array({"src/practice_db_server.py"}));
  // Paths with spaces and quotes go into JSON as they are, never near a shell.
  fs::path odd = tmp / "Dr O'Neil" / "My \"Practice\"";
  write_text(odd / "src" / "practice_db_server.py", "");
  ASSERT_TRUE(register_mcp(odd.string() + "/", "/opt/py thon"));
  Json entry = Json::parse(read_text(config()))["mcpServers"]["practice-db"];
  EXPECT_EQ(entry, (Json{{"args", {(odd / "src" / "practice_db_server.py").string()}}, {"command", "/opt/py thon"}}));
}

TEST_F(ClaudeConfig, RewriteKeepsTheFilePermissions) {
  write_text(config(), "{}");
  ::chmod(config().c_str(), 0600);
  ASSERT_TRUE(register_mcp(practice().string()));
  struct stat st;
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClaudeConfig, UnreadableConfigIsNeverReplaced) {
  fs::create_directory(config());  // exists, but cannot be read as text
  auto r = register_mcp(practice().string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "read failed: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(config()));
}

TEST_F(ClaudeConfig, FailedReplaceLeavesTheConfigAsItWasAndNoTemporaryFile) {
  write_text(config(), R"({"userID": "u"})");
  // Files may not grow past 20 bytes: the merged text cannot be written.
  struct rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = {20, saved.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = register_mcp(practice().string());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "write failed: File too large (os error 27)");
  EXPECT_EQ(read_text(config()), R"({"userID": "u"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(home()), fs::directory_iterator()), 1);
}

TEST_F(ClaudeConfig, ALinkedConfigIsUpdatedAtItsTargetAndStaysALink) {
  // A dotfiles checkout: ~/.claude.json -> dotfiles/claude.json (relative).
  fs::create_directories(home() / "dotfiles");
  write_text(home() / "dotfiles" / "claude.json", R"({"userID": "u"})");
  ::chmod((home() / "dotfiles" / "claude.json").c_str(), 0640);
  fs::create_symlink("dotfiles/claude.json", config());
  ASSERT_TRUE(register_mcp(practice().string()));
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_EQ(fs::read_symlink(config()), "dotfiles/claude.json");
  Json doc = Json::parse(read_text(home() / "dotfiles" / "claude.json"));
  EXPECT_EQ(doc["userID"], "u");
  EXPECT_EQ(doc["mcpServers"]["practice-db"]["command"], kPython);
  struct stat st;
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing but the link and the checkout in the home directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(home()), fs::directory_iterator()), 2);
}

TEST_F(ClaudeConfig, MisspelledArgumentKeyIsRejectedAndNothingIsWritten) {
  auto r = call("register_practice_db_mcp", {{"workingdir", "/w"}, {"pythonPath", kPython}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("workingDir"), std::string::npos) << r.error().text;
  EXPECT_FALSE(fs::exists(config()));
}

// ---- install_bundled_skills ---------------------------------------------------

class Skills : public ClaudeConfig {
 protected:
  void SetUp() override {
    ClaudeConfig::SetUp();
    write_text(source() / "session-notes" / "SKILL.md", "# Session notes\n");
    write_text(source() / "session-notes" / "templates" / "soap.md", "S O A P\n");
    write_text(source() / "treatment-plan" / "SKILL.md", "# Treatment plan\n");
    write_text(source() / "README.txt", "not a skill\n");
    testing::write_script(source() / "treatment-plan" / "run.sh", "#!/bin/sh\n");
    ::chmod((source() / "session-notes" / "SKILL.md").c_str(), 0640);
  }
  fs::path resources() const { return tmp / "resources"; }
  fs::path source() const { return resources() / "skills"; }
  static mode_t mode_of(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

TEST_F(Skills, CopiesFoldersOnlyWithTheirPermissions) {
  auto r = install(resources().string());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(read_text(skills() / "session-notes" / "templates" / "soap.md"), "S O A P\n");
  EXPECT_EQ(read_text(skills() / "treatment-plan" / "SKILL.md"), "# Treatment plan\n");
  EXPECT_FALSE(fs::exists(skills() / "README.txt"));
  EXPECT_EQ(mode_of(skills() / "session-notes" / "SKILL.md"), 0640u);
  EXPECT_EQ(mode_of(skills() / "treatment-plan" / "run.sh"), 0755u);
}

TEST_F(Skills, LinksAndSpecialFilesArePassedOver) {
  fs::create_symlink("/etc/passwd", source() / "session-notes" / "linked.md");
  fs::create_directory_symlink(source() / "treatment-plan", source() / "linked-skill");
  ASSERT_EQ(::mkfifo((source() / "session-notes" / "pipe").c_str(), 0600), 0);
  auto r = install(resources().string());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, 2);
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills() / "session-notes" / "linked.md")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills() / "session-notes" / "pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills() / "linked-skill")));
}

TEST_F(Skills, ReinstallMergesAndUpdatesInPlace) {
  ASSERT_TRUE(install(resources().string()));
  write_text(skills() / "session-notes" / "my-notes.md", "mine\n");
  write_text(skills() / "other-skill" / "SKILL.md", "someone else's\n");
  // A link left where a skill file goes is replaced, not written through.
  fs::path outside = tmp / "outside.md";
  write_text(outside, "untouched\n");
  fs::remove(skills() / "treatment-plan" / "SKILL.md");
  fs::create_symlink(outside, skills() / "treatment-plan" / "SKILL.md");
  write_text(source() / "session-notes" / "SKILL.md", "# Session notes v2\n");

  auto r = install(resources().string());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(read_text(skills() / "session-notes" / "SKILL.md"), "# Session notes v2\n");
  EXPECT_EQ(read_text(skills() / "session-notes" / "my-notes.md"), "mine\n");
  EXPECT_EQ(read_text(skills() / "other-skill" / "SKILL.md"), "someone else's\n");
  EXPECT_FALSE(fs::is_symlink(skills() / "treatment-plan" / "SKILL.md"));
  EXPECT_EQ(read_text(skills() / "treatment-plan" / "SKILL.md"), "# Treatment plan\n");
  EXPECT_EQ(read_text(outside), "untouched\n");
}

TEST_F(Skills, MissingSourceFailsAndCreatesNothing) {
  fs::path missing = tmp / "nowhere";
  auto r = install(missing.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "skills source missing: " + (missing / "skills").string());
  EXPECT_FALSE(fs::exists(home() / ".claude"));
}

TEST_F(Skills, SourceThatIsAFileFailsWithTheSystemText) {
  fs::path res = tmp / "res-file";
  write_text(res / "skills", "a file");
  auto r = install(res.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Not a directory (os error 20)");
}

TEST_F(Skills, DotMeansTheCurrentDirectory) {
  fs::path old = fs::current_path();
  fs::current_path(resources());
  auto r = install(".");
  fs::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, 2);
  EXPECT_TRUE(fs::exists(skills() / "treatment-plan" / "SKILL.md"));
}

TEST_F(Skills, FirstFailureStopsAndKeepsWhatWasCopied) {
  // A folder where a file must go makes that copy fail.
  fs::create_directories(skills() / "treatment-plan" / "SKILL.md");
  auto r = install(resources().string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(skills() / "treatment-plan" / "SKILL.md"));
}

}  // namespace
}  // namespace merivane
