// The update flow on its own: a launch's check and the install that waits
// for the user, given stand-in menus and notifications and real threads.
// Each path ends in its updater.log lines, its tray status and menu offers,
// and what the user is told.
#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_services.h"
#include "support/test_support.h"
#include "support/update_support.h"
#include "update/flow.h"

namespace merivane::testing {
namespace {

// A minisign public key (minisign 0.11, `minisign -G -W`).
constexpr const char* kPub =
    "untrusted comment: minisign public key FE5204F48112E953\n"
    "RWRT6RKB9ARS/hO+iOj6l8CeobQ/jbgox/Xoe6Kz4h922BMV570qRbJJ\n";

struct UpdatePart {
  UpdatePart()
      : threads([this](milliseconds d) {
          std::lock_guard lock(mu);
          pauses.push_back(d);
          return milliseconds(0);
        }),
        flow(UpdateServices{paths, flags, threads, menus, notifier, [this] { ++restarts; }, milliseconds(60000), {}, {}}) {
    fs::create_directories(tmp / "data");
    write_text(tmp / "apps" / "merivane" / "bin" / "merivane", "old build");
    write_install_marker(tmp / "apps" / "merivane");
  }
  ~UpdatePart() {
    threads.request_stop();
    (void)threads.join(std::chrono::seconds(30));
  }

  fs::path data() const { return tmp / "data"; }
  // A configured build whose update server is at `endpoint`.
  UpdateFlowOptions options(std::string endpoint) {
    UpdateFlowOptions o;
    o.config.endpoint = std::move(endpoint);
    o.config.pubkey = base64_of(kPub);
    o.config.current_version = "1.0.0";
    o.config.os = "linux";
    o.config.arch = "x86_64";
    o.config.bundle_kind = "tar";
    o.config.install = InstallLocation{tmp / "apps" / "merivane", "bin/merivane"};
    o.config.privileged_runner = "/bin/false";
    o.config.check_timeout = std::chrono::seconds(10);
    return o;
  }
  std::string run(const UpdateFlowOptions& o) {
    ::testing::internal::CaptureStderr();
    flow.run_check(data(), o);
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir tmp;
  AppPaths paths{tmp / "data", tmp / "resources", {}};
  AppFlags flags;
  std::mutex mu;
  std::vector<milliseconds> pauses;
  int restarts = 0;
  FakeMenus menus;
  FakeNotifier notifier;
  OwnedThreads threads;
  UpdateFlow flow;
};

void expect_failed_state(FakeMenus& menus) {
  ASSERT_EQ(menus.statuses.size(), 1u);
  ASSERT_EQ(menus.statuses[0].items.size(), 1u);
  EXPECT_EQ(menus.statuses[0].items[0].id, "update_failed");
  EXPECT_EQ(menus.statuses[0].items[0].label, "⚠ Last update didn't complete — open Help");
  EXPECT_EQ(menus.statuses[0].tooltip, "Merivane — last update didn't complete");
  EXPECT_EQ(menus.restart_offers, 0);
}

// Copies that never update from here say why once and leave the tray alone.
TEST(UpdateCheck, NothingToAskLeavesTheTrayAlone) {
  struct Case {
    const char* what;
    std::function<void(UpdateFlowOptions&)> change;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a package's copy", [](UpdateFlowOptions& o) { o.config.bundle_kind = "deb"; },
       "Updates for this copy come from the system's package manager"},
      {"a build without an endpoint", [](UpdateFlowOptions& o) { o.config.endpoint.clear(); },
       "Updates are not configured for this build"},
      {"a build without a key", [](UpdateFlowOptions& o) { o.config.pubkey.clear(); },
       "Updates are not configured for this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdatePart p;
    auto o = p.options("https://127.0.0.1:1/latest.json");
    c.change(o);
    p.run(o);
    EXPECT_EQ(log_messages(p.data()), std::vector<std::string>{c.said});
    EXPECT_TRUE(p.menus.statuses.empty());
    EXPECT_TRUE(p.notifier.sent().empty());
    // The check waited the launch's delay first.
    EXPECT_EQ(p.pauses, std::vector<milliseconds>{milliseconds(60000)});
  }
}

TEST(UpdateCheck, ALaunchThatEndsDuringTheDelayChecksNothing) {
  UpdatePart p;
  // What the last launch kept for the user's word goes at every start.
  write_text(p.data() / kWaitingUpdateFile, "an older update");
  p.flags.exit_requested = true;
  p.run(p.options("https://127.0.0.1:1/latest.json"));
  EXPECT_FALSE(fs::exists(p.data() / kWaitingUpdateFile));
  EXPECT_TRUE(log_messages(p.data()).empty());
  EXPECT_TRUE(p.menus.statuses.empty());
  EXPECT_TRUE(p.notifier.sent().empty());
}

TEST(UpdateCheck, AnUnreachableServerSetsTheFailedState) {
  UpdatePart p;
  // Nothing listens on port 1.
  p.run(p.options("https://127.0.0.1:1/latest.json"));
  auto lines = log_messages(p.data());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Checking for updates (current v1.0.0)");
  EXPECT_TRUE(lines[1].starts_with("Update check failed: ")) << lines[1];
  expect_failed_state(p.menus);
  EXPECT_TRUE(p.notifier.sent().empty());
  EXPECT_TRUE(p.menus.install_offers.empty());
}

// "Install update…" on an archive that changed since it was checked: nothing
// is installed, the item goes, the file goes, and the tray says it failed.
TEST(UpdateCheck, AWaitingUpdateThatChangedIsNotInstalled) {
  UpdatePart p;
  fs::path archive = p.data() / kWaitingUpdateFile;
  write_text(archive, "not what was checked");
  p.flow.waiting_update().put({archive, sha256_hex("what was checked"), "1.2.0", p.options("").config, p.data(), {}});
  p.flow.install_waiting();
  EXPECT_TRUE(p.threads.join(std::chrono::seconds(30)).empty());
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(p.flow.waiting_update().waiting());
  EXPECT_EQ(p.menus.install_offers, std::vector<bool>{false});
  expect_failed_state(p.menus);
  auto lines = log_messages(p.data());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Installing v1.2.0 with an administrator password");
  EXPECT_EQ(lines[1],
            "Install failed: The update kept for installation has changed since it was checked; nothing was replaced");
  EXPECT_EQ(read_text(p.tmp / "apps" / "merivane" / "bin" / "merivane"), "old build");
}

TEST(UpdateCheck, NothingWaitingInstallsNothing) {
  UpdatePart p;
  p.flow.install_waiting();
  EXPECT_TRUE(p.threads.join(std::chrono::seconds(5)).empty());
  EXPECT_TRUE(p.menus.statuses.empty());
  EXPECT_TRUE(p.menus.install_offers.empty());
  EXPECT_TRUE(log_messages(p.data()).empty());
}

}  // namespace
}  // namespace merivane::testing
