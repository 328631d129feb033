// The updater against real peers: a local HTTPS server with a certificate
// made by openssl, keys and signatures made by minisign, archives made by tar.
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "support/update_support.h"
#include "update/updater.h"

namespace merivane::testing {
namespace {

constexpr const char* kTop = "merivane-1.2.0";

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new Shared;
    auto& s = *shared_;
    s.good = make_tls_cert(s.tmp.path(), "good", "IP:127.0.0.1,DNS:localhost");
    s.wrong_host = make_tls_cert(s.tmp.path(), "wronghost", "DNS:wrong.example");
    s.untrusted = make_tls_cert(s.tmp.path(), "untrusted", "IP:127.0.0.1");
    // One trust file for every case: it holds the good and the wrong-host
    // certificates, never the untrusted one.
    write_text(s.tmp / "trust.pem", read_text(s.good.cert) + read_text(s.wrong_host.cert));
    s.server = std::make_unique<HttpsTestServer>(s.tmp / "srv", s.good);
    s.key = make_minisign_key(s.tmp.path(), "release");
    s.other_key = make_minisign_key(s.tmp.path(), "other");
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    install_dir_ = tmp_ / "apps" / "merivane";
    write_text(install_dir_ / "bin" / "merivane", "old build");
    write_text(install_dir_ / "share" / "merivane" / "resources" / "old.txt", "old resource");
  }

  HttpsTestServer& server() { return *shared_->server; }
  const MinisignKey& key() { return shared_->key; }

  UpdaterConfig config(const std::string& endpoint, const std::string& running = "1.0.0") {
    UpdaterConfig c;
    c.endpoint = endpoint;
    c.pubkey = key().pub_base64;
    c.current_version = running;
    c.os = "linux";
    c.arch = "x86_64";
    c.bundle_kind = "tar";
    c.ca_file = (shared_->tmp / "trust.pem").string();
    c.install = InstallLocation{install_dir_, "bin/merivane"};
    c.privileged_runner = "/bin/false";
    return c;
  }

  // The release tree: the executable, resources, a file big enough to arrive
  // in several pieces and a link that stays inside.
  fs::path release_tree(const std::string& name = "tree") {
    fs::path src = tmp_ / name;
    write_text(src / kTop / "bin" / "merivane", "new build 1.2.0");
    write_text(src / kTop / "share" / "merivane" / "resources" / "new.txt", "new resource");
    // Incompressible, so that the archive stays large.
    std::mt19937 rng(42);
    std::string big(300 * 1024, '\0');
    for (auto& ch : big) ch = static_cast<char>(rng());
    write_text(src / kTop / "share" / "merivane" / "big.bin", big);
    fs::create_symlink("merivane", src / kTop / "bin" / "merivane-current");
    return src;
  }

  std::string archive(const fs::path& src, std::vector<std::string> extra = {}) {
    return make_tar_gz(src, kTop, tmp_ / ("release" + std::to_string(++archives_) + ".tar.gz"), std::move(extra));
  }

  // Writes `bytes` to a file and returns minisign's signature file for it.
  std::string sign(const std::string& bytes, SignMode mode = SignMode::Prehashed, const MinisignKey* with = nullptr) {
    fs::path f = tmp_ / ("signed" + std::to_string(++archives_));
    write_text(f, bytes);
    return minisign_sign(with ? *with : key(), f, mode);
  }

  std::string manifest_for(const std::string& url, const std::string& signature_file, const std::string& version = "1.2.0") {
    return nlohmann::json{{"version", version},
                          {"pub_date", "2024-05-01T12:00:00Z"},
                          {"platforms", {{"linux-x86_64-tar", {{"url", url}, {"signature", base64_of(signature_file)}}}}}}
        .dump();
  }

  void expect_old_install_whole() {
    EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "old build");
    EXPECT_EQ(read_text(install_dir_ / "share" / "merivane" / "resources" / "old.txt"), "old resource");
    EXPECT_FALSE(fs::exists(install_dir_ / "share" / "merivane" / "big.bin"));
    expect_nothing_left_beside();
  }

  void expect_nothing_left_beside() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(install_dir_.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"merivane"});
  }

  struct Shared {
    TempDir tmp;
    TlsCert good, wrong_host, untrusted;
    std::unique_ptr<HttpsTestServer> server;
    MinisignKey key, other_key;
  };
  static Shared* shared_;

  TempDir tmp_;
  fs::path install_dir_;
  int archives_ = 0;
};

UpdaterTest::Shared* UpdaterTest::shared_ = nullptr;

TEST_F(UpdaterTest, CheckReadsTheManifestAndComparesVersions) {
  auto entry = [](const char* key) {
    return nlohmann::json{{key, {{"url", "https://127.0.0.1/u.tar.gz"}, {"signature", "c2ln"}}}};
  };
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string running;
    std::string offered;  // empty: nothing offered
    std::string error;    // non-empty: the check fails with this text
  } cases[] = {
      {"newer", 200, nlohmann::json{{"version", "1.2.0"}, {"platforms", entry("linux-x86_64-tar")}}.dump(), "1.0.0",
       "1.2.0", ""},
      {"equal", 200, nlohmann::json{{"version", "1.0.0"}, {"platforms", entry("linux-x86_64-tar")}}.dump(), "1.0.0", "", ""},
      {"lower", 200, nlohmann::json{{"version", "0.9.9"}, {"platforms", entry("linux-x86_64-tar")}}.dump(), "1.0.0", "", ""},
      {"leading v", 200, nlohmann::json{{"version", "v1.2.0"}, {"platforms", entry("linux-x86_64-tar")}}.dump(), "1.0.0",
       "1.2.0", ""},
      {"name alias", 200, nlohmann::json{{"name", "v1.2.0"}, {"url", "https://127.0.0.1/u"}, {"signature", "s"}}.dump(),
       "1.0.0", "1.2.0", ""},
      {"pre-release numbers", 200, nlohmann::json{{"version", "1.0.0-beta.11"}, {"platforms", entry("linux-x86_64")}}.dump(),
       "1.0.0-beta.2", "1.0.0-beta.11", ""},
      {"pre-release below its release", 200,
       nlohmann::json{{"version", "1.0.0-rc.1"}, {"platforms", entry("linux-x86_64")}}.dump(), "1.0.0", "", ""},
      {"release above its pre-release", 200,
       nlohmann::json{{"version", "1.0.0+build.9"}, {"platforms", entry("linux-x86_64")}}.dump(), "1.0.0-rc.1",
       "1.0.0+build.9", ""},
      {"204 no update", 204, "", "1.0.0", "", ""},
      {"404", 404, "not here", "1.0.0", "", "Could not fetch a valid release JSON from the remote"},
      {"bad JSON", 200, "{\"version\": ", "1.0.0", "", "The release JSON could not be parsed"},
      {"bad pub_date", 200, nlohmann::json{{"version", "1.2.0"}, {"pub_date", "May 1st"}}.dump(), "1.0.0", "",
       "Invalid `pub_date` in the release JSON: \"May 1st\""},
      {"only another platform", 200,
       nlohmann::json{{"version", "1.2.0"}, {"platforms", entry("darwin-aarch64-app")}}.dump(), "1.0.0", "",
       "None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
      {"missing url", 200, nlohmann::json{{"version", "1.2.0"}, {"signature", "s"}}.dump(), "1.0.0", "",
       "the `url` field was not set on the updater response"},
      {"missing signature", 200, nlohmann::json{{"version", "1.2.0"}, {"url", "https://127.0.0.1/u"}}.dump(), "1.0.0", "",
       "the `signature` field was not set on the updater response"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/check" + std::to_string(++n) + "/latest.json";
    if (c.status != 404) server().route(path, c.status, c.body);
    auto updater = Updater::build(config(server().url(path), c.running));
    ASSERT_TRUE(updater) << updater.error();
    auto result = updater->check();
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      if (c.offered.empty()) {
        EXPECT_FALSE(*result);
      } else {
        ASSERT_TRUE(*result);
        EXPECT_EQ((*result)->version, c.offered);
      }
    }
    auto reqs = server().requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().path, path);
    EXPECT_EQ(reqs.back().accept, "application/json");
  }
}

TEST_F(UpdaterTest, EndpointTemplateVariablesReachTheServer) {
  server().route("/linux/x86_64/1.0.0%2Bb.1/tar/latest.json", 204, "");
  auto updater = Updater::build(
      config(server().url("/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/{{bundle_type}}/latest.json"), "1.0.0+b.1"));
  ASSERT_TRUE(updater) << updater.error();
  auto result = updater->check();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(server().requests().back().path, "/linux/x86_64/1.0.0%2Bb.1/tar/latest.json");
}

TEST_F(UpdaterTest, RefusesPlainHttpBadCertificatesAndWrongHostNames) {
  auto plain = Updater::build(config("http://127.0.0.1:" + std::to_string(server().port()) + "/latest.json"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "The update endpoint must be an https:// URL");

  HttpsTestServer untrusted(shared_->tmp / "untrusted-srv", shared_->untrusted);
  HttpsTestServer wrong_host(shared_->tmp / "wronghost-srv", shared_->wrong_host);
  for (HttpsTestServer* peer : {&untrusted, &wrong_host}) {
    peer->route("/latest.json", 200, R"({"version": "9.0.0", "url": "https://127.0.0.1/u", "signature": "s"})");
    auto updater = Updater::build(config(peer->url("/latest.json")));
    ASSERT_TRUE(updater) << updater.error();
    auto result = updater->check();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Could not reach the update server: ")) << result.error();
    // The TLS handshake failed, so no request ever reached the server.
    EXPECT_TRUE(peer->requests().empty());
  }

  // The shipped configuration sets no trust file: the system's store does not
  // know the test certificate either.
  auto cfg = config(server().url("/check-system-store.json"));
  cfg.ca_file.clear();
  auto updater = Updater::build(cfg);
  ASSERT_TRUE(updater);
  EXPECT_FALSE(updater->check());

  // A bad public key makes the updater unavailable.
  cfg.pubkey = "bm90IGEga2V5";
  auto bad_key = Updater::build(cfg);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), "Invalid minisign public key: expected a comment line and a key line");
}

TEST_F(UpdaterTest, DownloadsVerifiesAndInstallsSignedArchives) {
  std::string bytes = archive(release_tree());
  struct Case {
    std::string name;
    SignMode mode;
    bool content_length;
  } cases[] = {
      {"prehashed, with length", SignMode::Prehashed, true},
      {"legacy, without length", SignMode::Legacy, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh old install for each case
    std::string path = "/dl" + std::to_string(++n) + "/update.tar.gz";
    server().route(path, 200, bytes, c.content_length);
    server().route("/dl-manifest.json", 200, manifest_for(server().url(path), sign(bytes, c.mode)));
    auto updater = Updater::build(config(server().url("/dl-manifest.json")));
    ASSERT_TRUE(updater) << updater.error();
    auto offered = updater->check();
    ASSERT_TRUE(offered && *offered);

    uint64_t received = 0;
    std::vector<std::optional<uint64_t>> totals;
    int finished = 0;
    auto st = updater->download_and_install(
        **offered,
        [&](uint64_t chunk, std::optional<uint64_t> total) {
          EXPECT_EQ(finished, 0) << "a chunk after the completion callback";
          received += chunk;
          totals.push_back(total);
        },
        [&] { ++finished; });
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(received, bytes.size());
    EXPECT_GT(totals.size(), 1u) << "the archive should arrive in several pieces";
    for (const auto& t : totals) EXPECT_EQ(t, c.content_length ? std::optional<uint64_t>(bytes.size()) : std::nullopt);
    EXPECT_EQ(server().requests().back().accept, "application/octet-stream");

    EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "new build 1.2.0");
    EXPECT_EQ(fs::read_symlink(install_dir_ / "bin" / "merivane-current"), "merivane");
    EXPECT_EQ(fs::file_size(install_dir_ / "share" / "merivane" / "big.bin"), 300u * 1024);
    EXPECT_FALSE(fs::exists(install_dir_ / "share" / "merivane" / "resources" / "old.txt"));
    expect_nothing_left_beside();
    fs::remove_all(tmp_ / "apps");
  }
}

TEST_F(UpdaterTest, FailedDownloadsAndSignaturesLeaveTheOldInstallWhole) {
  std::string bytes = archive(release_tree());
  std::string good_sig = sign(bytes);
  std::string tampered = bytes;
  tampered[tampered.size() / 2] ^= 0x01;
  std::string altered_comment = good_sig;
  altered_comment.replace(altered_comment.find("timestamp:1700000000"), 20, "timestamp:1800000000");

  struct Case {
    std::string name;
    int status;
    std::string served;
    std::string signature_file;
    std::string error_prefix;
  } cases[] = {
      {"status 500", 500, "oops", good_sig, "Download request failed with status: 500"},
      {"status 404", 404, "", good_sig, "Download request failed with status: 404"},
      {"another key", 200, bytes, sign(bytes, SignMode::Prehashed, &shared_->other_key),
       "The update is signed with another key (key ID "},
      {"another key, legacy", 200, bytes, sign(bytes, SignMode::Legacy, &shared_->other_key),
       "The update is signed with another key (key ID "},
      {"tampered archive", 200, tampered, good_sig, "The update's signature does not match its contents"},
      {"trusted comment altered", 200, bytes, altered_comment,
       "The update signature's trusted comment does not match its global signature"},
      {"signature not minisign", 200, bytes, "just text", "Invalid minisign signature: expected four lines"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/bad" + std::to_string(++n) + ".tar.gz";
    server().route(path, c.status, c.served);
    auto updater = Updater::build(config(server().url("/unused.json")));
    ASSERT_TRUE(updater);
    Update update{"1.2.0", {server().url(path), base64_of(c.signature_file)}};
    int chunks = 0;
    auto st = updater->download_and_install(update, [&](uint64_t, std::optional<uint64_t>) { ++chunks; }, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with(c.error_prefix)) << st.error();
    if (c.status != 200) {
      EXPECT_EQ(chunks, 0) << "an error page is not download progress";
    }
    expect_old_install_whole();
  }
}

TEST_F(UpdaterTest, RefusesArchivesThatReachOutsideTheInstall) {
  fs::path src = release_tree();
  fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  // Names are relative to the unpack directory, which sits beside the
  // install: "../../outside" from the top-level directory's parent would
  // land in tmp_/outside.
  write_text(src / "link-base" / "x", "x");
  fs::path tree_with_link_out = tmp_ / "tree-link";
  fs::create_directories(tree_with_link_out);
  fs::copy(src, tree_with_link_out, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_symlink(outside, tree_with_link_out / kTop / "evil");
  fs::path tree_with_relative_link = tmp_ / "tree-rel";
  fs::create_directories(tree_with_relative_link);
  fs::copy(src, tree_with_relative_link, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_symlink("../../../outside", tree_with_relative_link / kTop / "bin" / "evil");

  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"parent reference", archive(src, {"--transform", "s,^merivane-1.2.0/bin/merivane$,merivane-1.2.0/../../../outside/planted,"}),
       "The update archive holds an unsafe entry: merivane-1.2.0/../../../outside/planted"},
      {"absolute path", archive(src, {"--transform", "s,^merivane-1.2.0/bin/merivane$," + (outside / "planted").string() + ","}),
       "The update archive holds an unsafe entry: " + (outside / "planted").string()},
      {"absolute symlink", archive(tree_with_link_out),
       "The update archive holds an unsafe link: merivane-1.2.0/evil -> " + outside.string()},
      {"relative symlink out", archive(tree_with_relative_link),
       "The update archive holds an unsafe link: merivane-1.2.0/bin/evil -> ../../../outside"},
      {"no top-level directory", make_tar_gz(src / kTop, "bin", tmp_ / "flat.tar.gz", {"share"}),
       "The update archive must hold exactly one top-level directory"},
      {"not an archive", "plain text, signed but not a tar", "The update archive could not be read: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/hostile" + std::to_string(++n) + ".tar.gz";
    server().route(path, 200, c.bytes);
    auto updater = Updater::build(config(server().url("/unused.json")));
    ASSERT_TRUE(updater);
    auto st = updater->download_and_install({"1.2.0", {server().url(path), base64_of(sign(c.bytes))}}, {}, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with(c.error)) << st.error();
    expect_old_install_whole();
    EXPECT_TRUE(fs::is_empty(outside)) << "something was written outside the install";
  }
}

// Runs `fn` in a child process as the unprivileged user `nobody` (this
// suite may run as root, which no directory permission stops). The child's
// error text comes back through a pipe; empty means success.
std::string run_as_nobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      out = "could not drop privileges";
    } else {
      out = fn();
    }
    if (out.empty()) out = "\n";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(r));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text == "\n" ? "" : text.empty() ? "the child died" : text;
}

TEST_F(UpdaterTest, AnUnwritableInstallIsRetriedPrivilegedAndLeftWholeWhenRefused) {
  std::string bytes = archive(release_tree());
  // The install belongs to root in a directory the unprivileged user cannot
  // write; the privileged runner is a stand-in that records its arguments
  // and refuses, as pkexec does when the user dismisses the password prompt.
  fs::path runner_dir = tmp_ / "runner";
  fs::create_directories(runner_dir);
  ::chown(runner_dir.c_str(), 65534, 65534);
  write_script(runner_dir / "pkexec-refuses", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (runner_dir / "args").string() +
                                                 "\"\nexit 126\n");
  for (fs::path p = tmp_.path(); p != tmp_.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  ::chmod((tmp_ / "apps").c_str(), 0755);

  InstallOptions options{{install_dir_, "bin/merivane"}, (runner_dir / "pkexec-refuses").string()};
  std::string error = run_as_nobody([&]() -> std::string {
    auto st = install_archive(bytes, options);
    return st ? std::string() : st.error();
  });
  EXPECT_EQ(error, "Failed to move the new app into place");
  expect_old_install_whole();

  // The runner was asked to run the fixed swap script with the paths as
  // separate arguments: unpacked tree, install, backup beside the install.
  std::string args = read_text(runner_dir / "args");
  ASSERT_FALSE(args.empty()) << "the privileged runner was not started";
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = args.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(args.substr(start, nl - start));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "/bin/sh");
  EXPECT_EQ(lines[1], "-c");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 2], install_dir_.string());
  EXPECT_TRUE(lines.back().starts_with((install_dir_.parent_path() / ".merivane.old-").string())) << lines.back();
  EXPECT_TRUE(lines[lines.size() - 3].ends_with("/new/merivane-1.2.0")) << lines[lines.size() - 3];
}

TEST_F(UpdaterTest, ThePrivilegedSwapReplacesOrRollsBack) {
  // `env` stands in for a runner that grants the request: it runs the
  // command as the current user (root here).
  fs::path fresh = tmp_ / "staged" / kTop;
  write_text(fresh / "bin" / "merivane", "new build 1.2.0");
  ::chown(install_dir_.c_str(), 65534, 65534);
  fs::path backup = install_dir_.parent_path() / ".merivane.old-test";

  auto missing = privileged_swap("env", tmp_ / "staged" / "absent", install_dir_, backup);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to move the new app into place");
  expect_old_install_whole();

  auto st = privileged_swap("env", fresh, install_dir_, backup);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "new build 1.2.0");
  expect_nothing_left_beside();
  if (::geteuid() == 0) {
    // The new tree takes the old install's owner.
    struct stat sb {};
    ASSERT_EQ(::stat((install_dir_ / "bin" / "merivane").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 65534u);
  }
}

}  // namespace
}  // namespace merivane::testing
