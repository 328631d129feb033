// Every file the application replaces, under a crash at a random moment of
// the write and on a full disk: the old content or the new, never a mixture,
// and a full disk fails with the system's text and keeps the old content.
// Each writer is the product's own; each version of a file carries one
// repeated letter, so a mixture or a torn write shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "claude/claude_config.h"
#include "claude/json_forms.h"
#include "claude/wizard_state.h"
#include "setup/config_writer.h"
#include "support/test_support.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text_lines.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Place {
  fs::path data, home, resources;
};

bool one_letter(std::string_view s) { return !s.empty() && s.find_first_not_of(s[0]) == std::string_view::npos; }

// `text` is `head` + a run of one letter + `tail`.
bool framed_run(std::string_view text, std::string_view head, std::string_view tail) {
  if (!text.starts_with(head) || !text.ends_with(tail) || text.size() <= head.size() + tail.size()) return false;
  return one_letter(text.substr(head.size(), text.size() - head.size() - tail.size()));
}

struct Writer {
  const char* name;
  std::function<fs::path(const Place&)> file;
  // Writes the version made of `n` times `c` through the product's writer.
  std::function<Status(const Place&, char c, size_t n)> write;
  // True when `text` is one whole version.
  std::function<bool(const std::string&)> whole;
};

std::vector<Writer> writers() {
  auto plain = [](const char* name) {
    return Writer{name, [name](const Place& p) { return p.data / name; },
                  [name](const Place& p, char c, size_t n) { return atomic_write(p.data / name, std::string(n, c)); },
                  [](const std::string& t) { return one_letter(t); }};
  };
  return {
      Writer{"config.yaml", [](const Place& p) { return p.data / "config.yaml"; },
             [](const Place& p, char c, size_t n) {
               return atomic_write(p.data / "config.yaml", "practitioner:\n  name: \"" + std::string(n, c) + "\"\n");
             },
             [](const std::string& t) { return framed_run(t, "practitioner:\n  name: \"", "\"\n"); }},
      Writer{".env", [](const Place& p) { return p.data / ".env"; },
             [](const Place& p, char c, size_t n) { return write_env_token(p.data, "tok-" + std::string(n, c)); },
             [](const std::string& t) {
               auto eq = t.find("=tok-");
               return eq != std::string::npos && one_letter(std::string_view(t).substr(eq + 5));
             }},
      plain("setup_complete"),
      plain("transcription_requested"),
      plain("last_route"),
      Writer{"wizard_state.json", [](const Place& p) { return p.data / "wizard_state.json"; },
             [](const Place& p, char c, size_t n) {
               return save_wizard_state(p.data, "practice", "{\"x\":\"" + std::string(n, c) + "\"}",
                                        std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
             },
             [](const std::string& t) {
               Json doc = Json::parse(t, nullptr, false);
               return doc.is_object() && doc["data"]["x"].is_string() && one_letter(doc["data"]["x"].get<std::string>());
             }},
      Writer{".claude.json", [](const Place& p) { return p.home / ".claude.json"; },
             [](const Place& p, char c, size_t n) {
               // The registration wants a practice folder that holds the server
               // script; the version rides in the interpreter's path.
               fs::path practice = p.home.parent_path() / "practice";
               std::error_code ec;
               if (!fs::exists(practice / "src" / "practice_db_server.py", ec))
                 testing::write_text(practice / "src" / "practice_db_server.py", "");
               return register_practice_db(practice.string(), "/opt/python-" + std::string(n, c));
             },
             [](const std::string& t) {
               Json doc = Json::parse(t, nullptr, false);
               if (!doc.is_object()) return false;
               auto command = doc["mcpServers"]["practice-db"]["command"];
               return command.is_string() && framed_run(command.get<std::string>(), "/opt/python-", "");
             }},
      Writer{"skills", [](const Place& p) { return p.home / ".claude" / "skills" / "notes" / "SKILL.md"; },
             [](const Place& p, char c, size_t n) -> Status {
               testing::write_text(p.resources / "skills" / "notes" / "SKILL.md", std::string(n, c));
               auto count = install_skills(p.resources.string());
               if (!count) return fail(count.error());
               return {};
             },
             [](const std::string& t) { return one_letter(t); }},
      Writer{"updater.log", [](const Place& p) { return p.data / "updater.log"; },
             [](const Place& p, char c, size_t n) -> Status {
               log_line(p.data, std::string(n, c));
               return {};
             },
             [](const std::string& t) {
               if (t.empty() || t.back() != '\n') return false;
               for (auto line : split_lines(std::string_view(t).substr(0, t.size() - 1)))
                 if (line.size() < 23 || line.substr(20, 2) != "  " || !one_letter(line.substr(22))) return false;
               return true;
             }},
  };
}

// HOME names the place's home directory for as long as it lives.
struct ScopedPlace {
  Place place;
  std::optional<testing::ScopedEnv> home;
  explicit ScopedPlace(const fs::path& root, const fs::path& resources) {
    place = {root / "data", root / "home", resources};
    for (const auto& d : {place.data, place.home, place.resources}) fs::create_directories(d);
    home.emplace("HOME", place.home.string());
  }
};

TEST(FileWrites, AKillAtARandomMomentLeavesTheOldOrTheNewContent) {
  testing::TempDir tmp;
  ScopedPlace scoped(tmp.path(), tmp / "resources");
  const Place& p = scoped.place;
  ::testing::internal::CaptureStderr();  // log_line echoes every entry
  std::mt19937 rng(std::random_device{}());
  for (const auto& w : writers()) {
    ASSERT_TRUE(w.write(p, 'a', 64)) << w.name;
    for (int round = 0; round < 8; ++round) {
      // No thread runs in this process, so the forked writer is sound.
      pid_t writer = ::fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {
        for (unsigned v = 0;; ++v) (void)w.write(p, static_cast<char>('b' + v % 24), 40000 + v % 7 * 3000);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 30000)(rng)));
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
      auto text = read_file(w.file(p));
      ASSERT_TRUE(text) << w.name << ": " << text.error().text;
      EXPECT_TRUE(w.whole(*text)) << w.name << " holds a mixture after a kill (" << text->size() << " bytes)";
    }
  }
  ::testing::internal::GetCapturedStderr();
}

TEST(FileWrites, AFullDiskFailsWithTheSystemsTextAndKeepsTheOldContent) {
  // A small file system of its own, in a mount namespace of its own, in a
  // child process: nothing of it is seen outside. Needs root.
  testing::TempDir tmp, resources;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", tmp.path().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      ::_exit(77);
    int failures = 0;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) {
        ++failures;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
      }
    };
    // The skills' source is outside the full disk, as the installed back end is.
    ScopedPlace scoped(tmp.path(), resources.path());
    const Place& p = scoped.place;
    auto all = writers();
    std::vector<std::string> old;
    for (const auto& w : all) {
      check(bool(w.write(p, 'a', 64)), std::string(w.name) + ": the old version");
      old.push_back(read_file(w.file(p)).value_or("(unreadable)"));
    }
    // Fill the rest of the disk.
    {
      std::string block(4096, 'f');
      FILE* filler = std::fopen((tmp.path() / "filler").c_str(), "w");
      while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
      }
      if (filler) std::fclose(filler);
    }
    for (size_t i = 0; i < all.size(); ++i) {
      const auto& w = all[i];
      auto st = w.write(p, 'z', 300000);
      // The log never reports (a diagnostic must not fail anything); every
      // other writer fails with the system's text.
      if (std::string(w.name) != "updater.log") {
        check(!st, std::string(w.name) + ": the write succeeded on a full disk");
        if (!st)
          check(st.error().text.find("No space left on device (os error 28)") != std::string::npos,
                std::string(w.name) + ": " + st.error().text);
      }
      check(read_file(w.file(p)).value_or("") == old[i], std::string(w.name) + ": the old content was not kept");
    }
    std::fflush(stderr);
    ::_exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the FAILED lines above";
}

}  // namespace
}  // namespace merivane
