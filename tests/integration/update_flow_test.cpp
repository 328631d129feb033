// The once-per-launch update flow through the headless shell: each path ends
// in its updater.log lines, stderr lines, tray state and notification.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "app/menus.h"
#include "support/app_fixture.h"
#include "support/update_support.h"
#include "update/flow.h"

namespace merivane::testing {
namespace {

// The success notification's text, compared whole both in what the `notify` hook records and in
// what the shell itself shows. If the product's wording changes, this must change with it.
const std::string kRestartText =
    "The update is installed. Restart Merivane when convenient: choose Restart to apply update in the Merivane menu.";

// The labels of the custom items in the "Merivane" menu of a menu bar.
std::vector<std::string> product_menu_items(const std::vector<MenuItem>& bar) {
  // Labels keep their menu order, and the list stays empty when the bar has no such submenu.
  // Separators and predefined items are skipped, since only Custom items are taken.
  std::vector<std::string> out;
  for (const auto& sub : bar)
    if (sub.label == "Merivane")
      for (const auto& item : sub.children)
        if (item.kind == MenuItem::Kind::Custom) out.push_back(item.label);
  return out;
}

// What the tray can show once a run has ended; expect_tray() maps each value to a full list of
// item ids and a tooltip.
enum class TrayState { Untouched, Failed, RestartPending, WaitingForAdministrator };

// Sets or clears a folder's immutable attribute: then not even root may
// create or move anything in it, as in a folder the user cannot write.
bool set_immutable(const fs::path& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // The attributes are read first and only the immutable bit is changed, so that the folder's
  // other attributes are written back as they were. With the bit 0x10, flags of 0x80000 become
  // 0x80010 when set and 0x80000 again when cleared.
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // After a failed read `ok` is already false and the write is skipped, as `flags` would then not
  // hold the folder's own attributes. Either way the descriptor is closed below.
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Certificate, HTTPS server, keys and signed archive are made once per suite and shared through
// `peers_`; the app, install folder and temporary folder are new for each test. A test usually
// publishes a manifest, passes options() to run_flow(), then checks the log, tray, notifications
// and installed program. The server and its routes outlive a test, so each published update needs
// a tag of its own.
class UpdateFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtest calls this for each suite, derived fixtures included, so each gets its own Peers. One
    // static pointer is enough because suites run one after another and the teardown clears it in
    // between.
    peers_ = new Peers;
    auto& p = *peers_;
    p.cert = make_tls_cert(p.tmp.path(), "server", "IP:127.0.0.1");
    p.server = std::make_unique<HttpsTestServer>(p.tmp / "srv", p.cert);
    p.key = make_minisign_key(p.tmp.path(), "release");
    p.other_key = make_minisign_key(p.tmp.path(), "other");
    // A release archive big enough to arrive in several pieces.
    fs::path src = p.tmp / "tree";
    write_text(src / "merivane-1.2.0" / "bin" / "merivane", "new build");
    // The fixed seed gives the same bytes on every run. Pseudo-random bytes hardly compress, so
    // the archive stays near 200 KiB; the zeros the string starts with would shrink to a few
    // hundred bytes, and the test that expects several download pieces could see only one.
    std::mt19937 rng(7);
    std::string big(200 * 1024, '\0');
    for (auto& ch : big) ch = static_cast<char>(rng());
    write_text(src / "merivane-1.2.0" / "share" / "merivane" / "big.bin", big);
    write_install_marker(src / "merivane-1.2.0");
    p.archive = make_tar_gz(src, "merivane-1.2.0", p.tmp / "release.tar.gz");
    // Signed for the key the manifests below offer it under.
    const std::string comment = release_comment("1.2.0", "linux-x86_64");
    p.signature = minisign_sign(p.key, p.tmp / "release.tar.gz", SignMode::Prehashed, comment);
    // Same archive, same mode and same comment as the signature above: only the key differs, so a
    // refusal of this one can be put down to the key.
    p.foreign_signature = minisign_sign(p.other_key, p.tmp / "release.tar.gz", SignMode::Prehashed, comment);
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  void SetUp() override {
    Timings t;  // the product's real delays, with sleeps recorded, not slept
    // The flow calls this from its own thread while the test thread reads the list, hence the
    // lock. A wait of 60000 ms is recorded as such and answered with 0, so tests can check the
    // length asked for without spending it.
    t.pause_length = [this](milliseconds d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      return milliseconds(0);
    };
    fx_.make_app(std::move(t));
    // The tray as the setup hook builds it; no start-up worker runs here.
    ASSERT_TRUE(build_tray(*fx_.app));
    // The install sits one level down, in `apps`, so a test can place siblings beside it, where
    // the leftovers of an interrupted update are looked for. AdministratorUpdateTest points
    // `install_dir_` elsewhere after this has run.
    install_dir_ = fx_.tmp / "apps" / "merivane";
    write_text(install_dir_ / "bin" / "merivane", "old build");
    write_install_marker(install_dir_);
  }

  HttpsTestServer& server() { return *peers_->server; }

  // A complete working configuration: version 1.0.0 on linux x86_64, against the 1.2.0 that
  // publish() offers. Tests start from it and change only the field they are about.
  UpdateFlowOptions options(const std::string& endpoint) {
    UpdateFlowOptions o;
    o.config.endpoint = endpoint;
    o.config.pubkey = peers_->key.pub_base64;
    o.config.current_version = "1.0.0";
    o.config.os = "linux";
    o.config.arch = "x86_64";
    o.config.bundle_kind = "tar";
    // The server's certificate is made by the suite itself, so the flow is given that file to
    // verify it against.
    o.config.ca_file = peers_->cert.cert.string();
    o.config.install = InstallLocation{install_dir_, "bin/merivane"};
    // Exits with 1 whatever it is given, so an ordinary test that reached the privileged path
    // would fail there instead of prompting. The administrator tests put their own script here.
    o.config.privileged_runner = "/bin/false";
    // The text comes before the title in the call, but the record puts the title first: "Merivane
    // Update Ready | The update is installed. …". With this hook set, tests read notifications()
    // here; clearing it sends the message through the shell.
    o.notify = [this](std::string_view text, std::string_view title) {
      std::lock_guard lock(mu_);
      notifications_.emplace_back(std::string(title) + " | " + std::string(text));
    };
    return o;
  }

  // A manifest offering 1.2.0 for this build, its archive served at `tag`.
  std::string publish(const std::string& tag, const std::string& signature_file, bool content_length = true) {
    // For the tag "ok" the archive is at /ok/release.tar.gz and the manifest at /ok/latest.json.
    // The archive route comes first because the manifest has to carry its full URL.
    std::string archive_path = "/" + tag + "/release.tar.gz";
    server().route(archive_path, 200, peers_->archive, content_length);
    std::string manifest_path = "/" + tag + "/latest.json";
    // The manifest's version has a leading "v", yet the expected log line reads "Update available:
    // v1.2.0" with a single one. The signature goes in as base64 of the whole minisign file, not
    // as a path.
    server().route(manifest_path, 200,
                   nlohmann::json{{"version", "v1.2.0"},
                                  {"platforms",
                                   {{"linux-x86_64",
                                     {{"url", server().url(archive_path)}, {"signature", base64_of(signature_file)}}}}}}
                       .dump());
    return server().url(manifest_path);
  }

  // Runs the flow on its own thread, as the start-up worker does, while this
  // thread serves as the main thread. Returns what it wrote to stderr.
  std::string run_flow(const UpdateFlowOptions& o) {
    std::atomic<bool> done{false};
    ::testing::internal::CaptureStderr();
    // The thread captures `done` and `o` by reference, which holds because it is joined before
    // this function returns. The flow queues tray changes for the main thread, so this thread must
    // keep the shell running meanwhile and cannot simply join.
    std::thread t([&] {
      fx_.app->update().run_check(fx_.data_dir, o);
      done = true;
    });
    bool finished = fx_.shell.run_until([&] { return done.load(); }, std::chrono::seconds(60));
    t.join();
    fx_.shell.pump();  // the tray change it queued last
    // Each call must end the capture it began: gtest allows one stderr capture at a time, and
    // several tests call run_flow() more than once.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(finished);
    return err;
  }

  // Compares the whole menu, not just the added items. RestartPending, for example, expects
  // "restart" and a separator ahead of the ten standing entries, twelve in all. A failed ASSERT in
  // here leaves only this helper; the calling test goes on.
  void expect_tray(TrayState state) {
    auto tray = fx_.shell.tray("main");
    ASSERT_TRUE(tray);
    std::vector<std::string> ids;
    // A separator is written as "-", so that its position is compared along with the ids.
    for (const auto& item : tray->menu) ids.push_back(item.kind == MenuItem::Kind::Separator ? "-" : item.id);
    const std::vector<std::string> start = {"open", "apikey", "claude", "logs",    "-",
                                            "backup", "restore", "go_back", "-", "quit"};
    switch (state) {
      case TrayState::Untouched:
        EXPECT_EQ(ids, start);
        EXPECT_FALSE(tray->tooltip);
        break;
      case TrayState::WaitingForAdministrator: {
        std::vector<std::string> expected = {"update_waiting", "install_update", "-"};
        expected.insert(expected.end(), start.begin(), start.end());
        EXPECT_EQ(ids, expected);
        // The id comparison above does not stop on a mismatch, so this guards the two indexed
        // accesses below against a shorter menu.
        ASSERT_GE(tray->menu.size(), 2u);
        EXPECT_EQ(tray->menu[0].label, "An update is ready; installing it needs an administrator password");
        EXPECT_FALSE(tray->menu[0].enabled);
        EXPECT_EQ(tray->menu[1].label, "Install update…");
        EXPECT_EQ(tray->tooltip, "Merivane — an update is ready; installing it needs an administrator password");
        break;
      }
      case TrayState::Failed:
      case TrayState::RestartPending: {
        // Both states put one item and a separator on top of the standing menu, and differ only in
        // id, label and tooltip.
        bool failed = state == TrayState::Failed;
        std::vector<std::string> expected = {failed ? "update_failed" : "restart", "-"};
        expected.insert(expected.end(), start.begin(), start.end());
        EXPECT_EQ(ids, expected);
        ASSERT_FALSE(tray->menu.empty());
        EXPECT_EQ(tray->menu[0].label, failed ? "⚠ Last update didn't complete — open Help" : "↻ Restart to apply update");
        EXPECT_EQ(tray->tooltip, failed ? "Merivane — last update didn't complete"
                                        : "Merivane — update ready, restart to apply");
        break;
      }
    }
  }

  std::vector<milliseconds> sleeps() {
    // The list is copied under the lock, so the caller can compare it while other threads may
    // still add to the original.
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  std::vector<std::string> notifications() {
    std::lock_guard lock(mu_);
    return notifications_;
  }

  // Members are destroyed in reverse order, so the server goes before the certificate and the
  // temporary folder it was set up with. Keep `tmp` first.
  struct Peers {
    TempDir tmp;
    TlsCert cert;
    std::unique_ptr<HttpsTestServer> server;
    MinisignKey key, other_key;
    std::string archive, signature, foreign_signature;
  };
  static Peers* peers_;

  AppFixture fx_;
  fs::path install_dir_;
  // The flow clears this user's leftover staging folders from the temporary
  // directory: one of its own keeps other update tests' folders (and other
  // runs' on the machine) out of its sight and out of its reach.
  TempDir temp_;
  // Takes its value from `temp_`, so it must be declared after it; on destruction it also goes
  // first, before the folder it names.
  ScopedEnv temp_env_{"TMPDIR", temp_.path().string()};
  std::mutex mu_;
  std::vector<milliseconds> sleeps_;
  std::vector<std::string> notifications_;
};

UpdateFlowTest::Peers* UpdateFlowTest::peers_ = nullptr;

TEST_F(UpdateFlowTest, InstallsAnOfferedUpdateAndAsksForARestart) {
  // The menus must exist before the flow runs, as the test checks afterwards that the restart item
  // was added to them.
  ASSERT_TRUE(build_app_menu(*fx_.app));
  std::string err = run_flow(options(publish("ok", peers_->signature)));
  // Exactly one wait, the one-minute start-up delay: a successful run asks for no further pause.
  EXPECT_EQ(sleeps(), std::vector<milliseconds>{milliseconds(60000)});
  EXPECT_EQ(log_messages(fx_.data_dir),
            (std::vector<std::string>{"Checking for updates (current v1.0.0)", "Update available: v1.2.0",
                                      "Update installed — restart to apply."}));
  expect_tray(TrayState::RestartPending);
  EXPECT_EQ(notifications(),
            std::vector<std::string>{"Merivane Update Ready | " + kRestartText});
  EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "new build");
  // Where there is no tray the menus of every window offer the restart.
  const std::vector<std::string> with_restart = {"Add access code…",
                                                 "Set up Claude Code (optional)…",
                                                 "Show diagnostic logs…",
                                                 "Back up practice data…",
                                                 "Restore from backup…",
                                                 "Go back to the previous version…",
                                                 "Restart to apply update"};
  EXPECT_EQ(product_menu_items(fx_.shell.app_menu()), with_restart);
  EXPECT_EQ(product_menu_items(fx_.shell.window_menu(kSetupLabel)), with_restart);
  fx_.shell.click_app_menu("menu_restart");
  EXPECT_EQ(fx_.shell.restart_count(), 1);

  // One progress line per piece, each with that piece's own size and the
  // total, then the completion line.
  const std::string total = std::to_string(peers_->archive.size());
  uint64_t sum = 0;
  size_t progress = 0;
  std::vector<std::string> lines;
  // Splits at newlines: "a\nb\n" gives "a" and "b", with `start` moving from 0 to 2 to 4. Text
  // after the last newline would be dropped.
  for (size_t start = 0, nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(err.substr(start, nl - start));
  for (const auto& line : lines) {
    const std::string prefix = "[merivane] Downloading update: ";
    if (!line.starts_with(prefix)) continue;
    ++progress;
    // The prefix holds no slash, so the first one found parts size and total. In "[merivane]
    // Downloading update: 16384/205000" the prefix is 31 long and the slash is at 36, which gives
    // "16384" before it and "205000" after.
    auto slash = line.find('/');
    EXPECT_EQ(line.substr(slash + 1), total);
    sum += std::stoull(line.substr(prefix.size(), slash - prefix.size()));
  }
  // With a single piece its size and the running total would be the same number, and the sum below
  // could not tell them apart.
  EXPECT_GT(progress, 1u);
  // Three pieces of 100 bytes must be logged as 100, 100, 100. Running totals of 100, 200, 300
  // would add up to 600 instead of 300.
  EXPECT_EQ(sum, peers_->archive.size()) << "chunk sizes, not running totals";
  EXPECT_NE(err.find("[merivane] Download complete, installing…\n"), std::string::npos);
}

TEST_F(UpdateFlowTest, WithoutContentLengthOnlyTheCompletionLineIsWritten) {
  // Without the header there is no total to print, so the per-piece lines are left out altogether;
  // the download and the install must go on as usual.
  std::string err = run_flow(options(publish("nolength", peers_->signature, /*content_length=*/false)));
  EXPECT_EQ(err.find("Downloading update"), std::string::npos) << err;
  EXPECT_NE(err.find("[merivane] Download complete, installing…\n"), std::string::npos);
  EXPECT_EQ(log_messages(fx_.data_dir).back(), "Update installed — restart to apply.");
  expect_tray(TrayState::RestartPending);
}

// Every failure ends the attempt with one log entry and the failure state.
struct FailureCase {
  // Becomes part of the gtest name through the name generator below, so it must be unique and made
  // of letters, digits and underscores only.
  std::string name;
  // The endpoint; may publish routes first.
  std::function<std::string(UpdateFlowTest&)> endpoint;
  // The last log line, or its beginning when `prefix`.
  std::string last;
  bool prefix = false;
};

// The case lambdas are not members of the fixture, so they cannot reach its protected parts. The
// using declarations and peers() open just what they need.
class UpdateFlowFailureTest : public UpdateFlowTest, public ::testing::WithParamInterface<FailureCase> {
 public:
  using UpdateFlowTest::publish;
  using UpdateFlowTest::server;
  static const Peers& peers() { return *peers_; }
};

TEST_P(UpdateFlowFailureTest, EndsInOneLogLineAndTheFailureState) {
  const auto& c = GetParam();
  // The endpoint is a function, not a string, because the parameter values are built before the
  // suite's server exists. It is called here, when routes can be added.
  run_flow(options(c.endpoint(*this)));
  auto messages = log_messages(fx_.data_dir);
  // Two lines when the attempt ends before an offer is logged, three when it ends after one. The
  // front and back checks fix the ends; the check of the middle line and the upper bound allow
  // nothing else between.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front(), "Checking for updates (current v1.0.0)");
  if (c.prefix) {
    EXPECT_TRUE(messages.back().starts_with(c.last)) << messages.back();
  } else {
    EXPECT_EQ(messages.back(), c.last);
  }
  // Only the offered version may come between the two.
  if (messages.size() == 3) {
    EXPECT_EQ(messages[1], "Update available: v1.2.0");
  }
  EXPECT_LE(messages.size(), 3u);
  expect_tray(TrayState::Failed);
  EXPECT_TRUE(notifications().empty());
  // Whatever went wrong, the installed program must still be the old one.
  EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "old build");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UpdateFlowFailureTest,
    ::testing::Values(
        FailureCase{"plain_http_endpoint",
                    [](UpdateFlowTest&) { return std::string("http://127.0.0.1:8/latest.json"); },
                    "Updater unavailable: The update endpoint must be an https:// URL"},
        FailureCase{"unreachable_server",
                    [](UpdateFlowTest&) { return std::string("https://127.0.0.1:1/latest.json"); },
                    "Update check failed: Could not reach the update server: ", true},
        FailureCase{"manifest_not_found",
                    [](UpdateFlowTest& t) {
                      // FailureCase is declared before the derived fixture and so takes the base
                      // class. The cast holds because the test body passes itself, which is an
                      // UpdateFlowFailureTest.
                      return static_cast<UpdateFlowFailureTest&>(t).server().url("/missing/latest.json");
                    },
                    "Update check failed: Could not fetch a valid release JSON from the remote"},
        FailureCase{"no_entry_for_this_platform",
                    [](UpdateFlowTest& t) {
                      auto& srv = static_cast<UpdateFlowFailureTest&>(t).server();
                      // The version is newer than 1.0.0, so only the missing platform entry can
                      // stop this one. The expected message names the keys tried, with the bundle
                      // kind first: "linux-x86_64-tar", then "linux-x86_64".
                      srv.route("/mac/latest.json", 200,
                                R"({"version": "1.2.0", "platforms": {"darwin-aarch64-app": {"url": "https://x", "signature": "s"}}})");
                      return srv.url("/mac/latest.json");
                    },
                    "Update check failed: None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` "
                    "were found in the response `platforms` object"},
        FailureCase{"signed_with_another_key",
                    [](UpdateFlowTest& t) {
                      // The archive is intact and its signature genuine, but made with the other
                      // key. Only the start of the message is compared, as the key ID follows it.
                      auto& f = static_cast<UpdateFlowFailureTest&>(t);
                      return f.publish("foreign", UpdateFlowFailureTest::peers().foreign_signature);
                    },
                    "Install failed: The update is signed with another key (key ID ", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(UpdateFlowTest, UpToDateLeavesTheTrayAlone) {
  // Two ways to learn there is nothing new: a manifest offering the running version, with url and
  // signature at the top level instead of under `platforms`, and a 204 reply with no manifest at
  // all.
  server().route("/current/latest.json", 200, R"({"version": "1.0.0", "url": "https://x", "signature": "s"})");
  server().route("/none/latest.json", 204, "");
  for (const char* path : {"/current/latest.json", "/none/latest.json"}) {
    SCOPED_TRACE(path);
    // The log carries over between runs in the same test, so it is removed to compare this pass
    // alone. On the first pass there may be no file, which fs::remove accepts.
    fs::remove(fx_.data_dir / "updater.log");
    run_flow(options(server().url(path)));
    EXPECT_EQ(log_messages(fx_.data_dir),
              (std::vector<std::string>{"Checking for updates (current v1.0.0)", "Up to date (v1.0.0)"}));
    expect_tray(TrayState::Untouched);
  }
}

TEST_F(UpdateFlowTest, AnUnconfiguredBuildSaysSoOnceAndLeavesTheTrayAlone) {
  // Pointers to members let one loop blank either field. Each pass starts from complete options,
  // so each blank field must be enough by itself.
  for (auto blank : {&UpdaterConfig::endpoint, &UpdaterConfig::pubkey}) {
    fs::remove(fx_.data_dir / "updater.log");
    auto o = options(server().url("/never.json"));
    o.config.*blank = "";
    run_flow(o);
    EXPECT_EQ(log_messages(fx_.data_dir), std::vector<std::string>{"Updates are not configured for this build"});
    expect_tray(TrayState::Untouched);
  }
  // The pass without a public key still had a usable endpoint, so this shows that the flow gave up
  // before contacting the server.
  for (const auto& r : server().requests()) EXPECT_NE(r.path, "/never.json");
}

TEST_F(UpdateFlowTest, ACopyTheInstallerDidNotMakeLeavesUpdatesToThePackageManager) {
  struct Case {
    std::string name;
    std::function<void(UpdateFlowOptions&)> setup;
  } cases[] = {
      // This test program's own folder carries no install marker.
      {"the running copy's folder has no marker", [](UpdateFlowOptions& o) { o.config.install.reset(); }},
      {"a package build, even unconfigured", [](UpdateFlowOptions& o) {
         // This case would also match the unconfigured message, so it fixes the order of the two
         // checks: the package manager's line must win.
         o.config.bundle_kind = "deb";
         o.config.endpoint.clear();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fx_.data_dir / "updater.log");
    auto o = options(server().url("/never-for-package.json"));
    c.setup(o);
    run_flow(o);
    EXPECT_EQ(log_messages(fx_.data_dir),
              std::vector<std::string>{"Updates for this copy come from the system's package manager"});
    expect_tray(TrayState::Untouched);
  }
  for (const auto& r : server().requests()) EXPECT_NE(r.path, "/never-for-package.json");
}

TEST_F(UpdateFlowTest, AQuitDuringTheDelayEndsWithoutACheck) {
  // The pump lets the shell handle the request, and the assertion confirms that the app knows of
  // it before the flow starts. The flow still asks for its delay and must notice the quit when
  // that returns.
  fx_.shell.request_exit(0);
  fx_.shell.pump();
  ASSERT_TRUE(fx_.app->exit_requested());
  run_flow(options(server().url("/never-after-quit.json")));
  EXPECT_EQ(sleeps(), std::vector<milliseconds>{milliseconds(60000)});
  // Even the "Checking for updates" line would have created this file.
  EXPECT_FALSE(fs::exists(fx_.data_dir / "updater.log"));
  for (const auto& r : server().requests()) EXPECT_NE(r.path, "/never-after-quit.json");
}

TEST_F(UpdateFlowTest, AnInterruptedUpdatesFolderGoesAtTheNextStartBeforeTheDelay) {
  // A kill during unpacking left this; the next launch removes it even when
  // it quits during the delay, before any check.
  fs::path leftover = install_dir_.parent_path() / ".merivane.update-k1LL9x";
  write_text(leftover / "new" / "merivane-1.2.0" / "bin" / "merivane", "half an update");
  // Shares the ".merivane.update-" beginning with the leftover, but must survive: the clean-up may
  // not go by that prefix alone.
  fs::path unrelated = install_dir_.parent_path() / ".merivane.update-notes";
  write_text(unrelated / "keep.txt", "not ours to remove");
  fx_.shell.request_exit(0);
  fx_.shell.pump();
  run_flow(options(server().url("/never-after-quit.json")));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(read_text(unrelated / "keep.txt"), "not ours to remove");
  EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "old build");
  EXPECT_EQ(log_messages(fx_.data_dir),
            std::vector<std::string>{"Removed the files of an interrupted update: " + leftover.string()});
}

// Through the shell as the product sends it: the notification offers the
// restart, and choosing it restarts as the tray's item does.
TEST_F(UpdateFlowTest, TheUpdateReadyNotificationRestartsFromItsButton) {
  UpdateFlowOptions o = options(publish("button", peers_->signature));
  // Without the hook the flow uses the shell's own notification, which also carries the action
  // button that the hook's two strings cannot show.
  o.notify = nullptr;
  std::string err = run_flow(o);
  auto shown = fx_.shell.notifications();
  ASSERT_EQ(shown.size(), 1u) << err;
  EXPECT_EQ(shown[0].title, "Merivane Update Ready");
  EXPECT_EQ(shown[0].text, kRestartText);
  ASSERT_EQ(shown[0].actions.size(), 1u);
  EXPECT_EQ(shown[0].actions[0].id, "restart");
  EXPECT_EQ(shown[0].actions[0].label, "Restart now");
  EXPECT_EQ(fx_.shell.restart_count(), 0);
  // The shell delivers an id the notification never offered, and nothing may restart: the handler
  // has to look at the id and not take any choice as consent.
  ASSERT_TRUE(fx_.shell.choose_notification_action(0, "something else"));
  EXPECT_EQ(fx_.shell.restart_count(), 0);
  ASSERT_TRUE(fx_.shell.choose_notification_action(0, "restart"));
  EXPECT_EQ(fx_.shell.restart_count(), 1);
  EXPECT_EQ(fx_.shell.restart_arguments(), std::vector<std::string>{});
}

// A copy only an administrator can replace: the install below folders only
// root may change (as the privileged runner requires), in a folder nobody
// may write (immutable, which holds even for root). The runner is a
// stand-in that counts its calls and keeps its arguments.
class AdministratorUpdateTest : public UpdateFlowTest {
 protected:
  void SetUp() override {
    UpdateFlowTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a folder only root can change";
    {
      // TMPDIR points to /run only while the folder is created, since the install needs parents
      // that only root may change. The fixture's own TMPDIR is back after this block.
      ScopedEnv under_run("TMPDIR", "/run");
      locked_ = std::make_unique<TempDir>();
    }
    ::chmod(locked_->path().c_str(), 0755);
    // options() reads this field when called, so flows started from here on target the locked
    // install and not the base fixture's.
    install_dir_ = locked_->path() / "apps" / "merivane";
    write_text(install_dir_ / "bin" / "merivane", "old build");
    write_install_marker(install_dir_);
    if (!check_install_ancestors(install_dir_)) GTEST_SKIP() << "no folder only root can change";
    // This comes last because nothing can be created, moved or removed directly in `apps`
    // afterwards. The install and its marker must already be there.
    if (!set_immutable(install_dir_.parent_path(), true)) GTEST_SKIP() << "this file system keeps no immutable folders";
    immutable_ = true;
    runner_ = fx_.tmp / "pkexec-standin";
    answer(0);
  }
  // gtest runs this after a skipped SetUp too, so `immutable_` tells whether there is an attribute
  // to clear and resetting an empty `locked_` does nothing. The attribute must go first, or the
  // install could not be deleted with its folder.
  void TearDown() override {
    if (immutable_) set_immutable(install_dir_.parent_path(), false);
    locked_.reset();
  }

  // The stand-in's exit code from now on (126: the prompt was dismissed).
  void answer(int code) {
    // Each run appends a line to `calls` and overwrites `args` with its arguments, one per line,
    // so the count builds up over a test while the arguments are the latest. The script replaces
    // no files: an answer of 0 tests how the flow reacts, not the new program in place.
    write_script(runner_, "#!/bin/sh\necho call >> \"" + (fx_.tmp / "calls").string() + "\"\nprintf '%s\\n' \"$@\" > \"" +
                              (fx_.tmp / "args").string() + "\"\nexit " + std::to_string(code) + "\n");
  }
  size_t runner_calls() {
    // No file means the runner has not been called yet, which counts as 0.
    std::string calls = fs::exists(fx_.tmp / "calls") ? read_text(fx_.tmp / "calls") : "";
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), '\n'));
  }
  UpdateFlowOptions admin_options(const std::string& tag) {
    auto o = options(publish(tag, peers_->signature));
    o.config.privileged_runner = runner_.string();
    return o;
  }
  // Looks the item up by id, so an item with the right id but another label also counts as no
  // offer.
  bool menu_offers_install() {
    for (const auto& sub : fx_.shell.app_menu())
      for (const auto& item : sub.children)
        if (item.id == "menu_install_update") return item.label == "Install update…";
    return false;
  }
  // Waits for the install thread's last log line.
  void wait_for_log(const std::string& last) {
    // Runs the shell while waiting, so that work queued by the install thread is carried out. A
    // line that already ends the log would match at once, so pass one that the awaited step has
    // yet to write.
    ASSERT_TRUE(fx_.shell.run_until(
        [&] {
          auto m = log_messages(fx_.data_dir);
          return !m.empty() && m.back() == last;
        },
        std::chrono::seconds(60)))
        << ::testing::PrintToString(log_messages(fx_.data_dir));
    // The tray and menu changes come after the line: the install thread's end.
    EXPECT_TRUE(fx_.app->join_threads(std::chrono::seconds(30)).empty());
    fx_.shell.pump();
  }

  std::unique_ptr<TempDir> locked_;
  bool immutable_ = false;
  fs::path runner_;
};

TEST_F(AdministratorUpdateTest, SaysSoFirstAndPromptsOnlyWhenTheUserChoosesToInstall) {
  ASSERT_TRUE(build_app_menu(*fx_.app));
  ASSERT_FALSE(menu_offers_install());
  run_flow(admin_options("admin"));
  EXPECT_EQ(log_messages(fx_.data_dir),
            (std::vector<std::string>{"Checking for updates (current v1.0.0)", "Update available: v1.2.0",
                                      "Update v1.2.0 is ready; installing it needs an administrator password"}));
  EXPECT_EQ(runner_calls(), 0u) << "a password prompt before the user asked for one";
  expect_tray(TrayState::WaitingForAdministrator);
  EXPECT_TRUE(menu_offers_install());
  EXPECT_EQ(notifications(), std::vector<std::string>{
                                 "Merivane Update Ready | An update is ready. Installing it needs an administrator "
                                 "password: choose Install update… in the Merivane menu when convenient."});
  // The verified archive waits in the data folder, for this user only.
  fs::path kept = fx_.data_dir / kWaitingUpdateFile;
  struct stat sb {};
  ASSERT_EQ(::stat(kept.c_str(), &sb), 0);
  // The mask drops the file type and keeps the permission and special bits: a regular file's
  // 0100600 becomes 0600.
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(read_text(kept), peers_->archive);

  fx_.shell.click_tray_menu("install_update");
  wait_for_log("Update installed — restart to apply.");
  EXPECT_EQ(runner_calls(), 1u);
  std::string args = read_text(fx_.tmp / "args");
  // The install first, then the archive and its checksum: never spliced
  // into the script.
  EXPECT_NE(args.find("\nmerivane-update\n" + install_dir_.string() + "\n"), std::string::npos) << args;
  EXPECT_TRUE(args.ends_with("\n" + sha256_hex(peers_->archive) + "\n")) << args;
  expect_tray(TrayState::RestartPending);
  EXPECT_FALSE(menu_offers_install());
  for (const auto& bar : {fx_.shell.app_menu(), fx_.shell.window_menu(kSetupLabel)})
    EXPECT_EQ(product_menu_items(bar).back(), "Restart to apply update");
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(notifications().back(), "Merivane Update Ready | " + kRestartText);

  // Nothing waits any more: a late second choice prompts nothing.
  fx_.shell.click_app_menu("menu_install_update");
  // Lets the click take effect before counting, as an unprocessed one would leave the count at 1
  // in any case.
  fx_.shell.pump();
  EXPECT_EQ(runner_calls(), 1u);
}

TEST_F(AdministratorUpdateTest, ADismissedPromptLeavesTheUpdateWaitingAndAFailureEndsIt) {
  ASSERT_TRUE(build_app_menu(*fx_.app));
  run_flow(admin_options("dismissed"));
  answer(126);
  fx_.shell.click_app_menu("menu_install_update");
  wait_for_log("Update not installed: the administrator password was not given; the update still waits");
  EXPECT_EQ(runner_calls(), 1u);
  expect_tray(TrayState::WaitingForAdministrator);
  EXPECT_TRUE(menu_offers_install());
  // The verified archive has to stay, because the second choice below installs from it without
  // another download.
  EXPECT_TRUE(fs::exists(fx_.data_dir / kWaitingUpdateFile));

  // Any other refusal is the usual failure state, and the offer ends.
  answer(1);
  fx_.shell.click_tray_menu("install_update");
  wait_for_log("Install failed: Failed to move the new app into place; the previous install is unchanged");
  // The count includes the dismissed prompt, so this second choice added exactly one call.
  EXPECT_EQ(runner_calls(), 2u);
  expect_tray(TrayState::Failed);
  EXPECT_FALSE(menu_offers_install());
  EXPECT_FALSE(fs::exists(fx_.data_dir / kWaitingUpdateFile));
  EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "old build");
}

TEST_F(AdministratorUpdateTest, AKeptArchiveThatChangedIsNeverHandedOver) {
  run_flow(admin_options("changed"));
  // Swaps the content after the flow has verified and stored it. The archive must be checked again
  // when the user chooses to install, and before the runner starts, which is why the count stays
  // at 0.
  write_text(fx_.data_dir / kWaitingUpdateFile, "something else");
  fx_.shell.click_tray_menu("install_update");
  wait_for_log(
      "Install failed: The update kept for installation has changed since it was checked; nothing was replaced");
  EXPECT_EQ(runner_calls(), 0u);
  expect_tray(TrayState::Failed);
}

TEST_F(AdministratorUpdateTest, TheNextStartDropsAnUpdateThatStillWaits) {
  run_flow(admin_options("next-start"));
  ASSERT_TRUE(fs::exists(fx_.data_dir / kWaitingUpdateFile));
  // The second run_flow() plays the next launch. With the quit already requested it ends at the
  // delay, so the waiting file has to be removed before any check is made.
  fx_.shell.request_exit(0);
  fx_.shell.pump();
  run_flow(options(server().url("/never-after-quit.json")));
  EXPECT_FALSE(fs::exists(fx_.data_dir / kWaitingUpdateFile));
}

}  // namespace
}  // namespace merivane::testing
