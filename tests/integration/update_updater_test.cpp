// The updater against real peers: a local HTTPS server with a certificate
// made by openssl, keys and signatures made by minisign, archives made by tar.
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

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
    // Open to every user as the system's is: some installs run as another.
    fs::permissions(temp_.path(), fs::perms::all | fs::perms::sticky_bit);
    install_dir_ = tmp_ / "apps" / "merivane";
    write_text(install_dir_ / "bin" / "merivane", "old build");
    write_text(install_dir_ / "share" / "merivane" / "resources" / "old.txt", "old resource");
    write_install_marker(install_dir_);
    // Another program's files beside the install, which no update may touch.
    write_text(tmp_ / "apps" / "othertool" / "notes.txt", "someone else's notes");
    before_ = snapshot(tmp_ / "apps");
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
    write_install_marker(src / kTop);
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

  // The install and everything beside it, byte for byte.
  void expect_old_install_whole() { EXPECT_EQ(snapshot(install_dir_.parent_path()), before_); }

  // After an update: beside the install only the install it replaced, kept
  // for going back, and the other program's files.
  void expect_only_the_kept_install_beside() {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(install_dir_.parent_path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"merivane", ".merivane.previous", "othertool"}));
    EXPECT_EQ(read_text(kept_install_path(install_dir_) / "bin" / "merivane"), "old build");
    EXPECT_EQ(read_text(install_dir_.parent_path() / "othertool" / "notes.txt"), "someone else's notes");
  }

  // Moves the old install below folders only root can change, as the
  // privileged path requires: a folder of its own under /run (root's, 0755,
  // on every Debian system). False when that cannot be had.
  bool move_install_to_locked_folder() {
    if (::geteuid() != 0) return false;
    {
      ScopedEnv under_run("TMPDIR", "/run");
      locked_ = std::make_unique<TempDir>();
    }
    ::chmod(locked_->path().c_str(), 0755);
    install_dir_ = locked_->path() / "apps" / "merivane";
    write_text(install_dir_ / "bin" / "merivane", "old build");
    write_text(install_dir_ / "share" / "merivane" / "resources" / "old.txt", "old resource");
    write_install_marker(install_dir_);
    write_text(locked_->path() / "apps" / "othertool" / "notes.txt", "someone else's notes");
    before_ = snapshot(install_dir_.parent_path());
    return bool(check_install_ancestors(install_dir_));
  }

  struct Shared {
    TempDir tmp;
    TlsCert good, wrong_host, untrusted;
    std::unique_ptr<HttpsTestServer> server;
    MinisignKey key, other_key;
  };
  static Shared* shared_;

  TempDir tmp_;
  std::unique_ptr<TempDir> locked_;
  // An install clears this user's leftover staging folders from the temporary
  // directory: one of its own keeps other update tests' folders (and other
  // runs' on the machine) out of its sight and out of its reach.
  TempDir temp_;
  ScopedEnv temp_env_{"TMPDIR", temp_.path().string()};
  fs::path install_dir_;
  std::map<std::string, std::string> before_;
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
    ASSERT_TRUE(updater) << updater.error().text;
    auto result = updater->check();
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, c.error);
    } else {
      ASSERT_TRUE(result) << result.error().text;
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
  ASSERT_TRUE(updater) << updater.error().text;
  auto result = updater->check();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_FALSE(*result);
  EXPECT_EQ(server().requests().back().path, "/linux/x86_64/1.0.0%2Bb.1/tar/latest.json");
}

TEST_F(UpdaterTest, RefusesPlainHttpBadCertificatesAndWrongHostNames) {
  auto plain = Updater::build(config("http://127.0.0.1:" + std::to_string(server().port()) + "/latest.json"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text, "The update endpoint must be an https:// URL");

  HttpsTestServer untrusted(shared_->tmp / "untrusted-srv", shared_->untrusted);
  HttpsTestServer wrong_host(shared_->tmp / "wronghost-srv", shared_->wrong_host);
  for (HttpsTestServer* peer : {&untrusted, &wrong_host}) {
    peer->route("/latest.json", 200, R"({"version": "9.0.0", "url": "https://127.0.0.1/u", "signature": "s"})");
    auto updater = Updater::build(config(peer->url("/latest.json")));
    ASSERT_TRUE(updater) << updater.error().text;
    auto result = updater->check();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text.starts_with("Could not reach the update server: ")) << result.error().text;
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
  EXPECT_EQ(bad_key.error().text, "Invalid minisign public key: expected a comment line and a key line");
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
    ASSERT_TRUE(updater) << updater.error().text;
    auto offered = updater->check();
    ASSERT_TRUE(offered && *offered);

    uint64_t received = 0;
    std::vector<std::optional<uint64_t>> totals;
    int finished = 0;
    auto st = download_and_install(*updater, 
        **offered,
        [&](uint64_t chunk, std::optional<uint64_t> total) {
          EXPECT_EQ(finished, 0) << "a chunk after the completion callback";
          received += chunk;
          totals.push_back(total);
        },
        [&] { ++finished; });
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(received, bytes.size());
    EXPECT_GT(totals.size(), 1u) << "the archive should arrive in several pieces";
    for (const auto& t : totals) EXPECT_EQ(t, c.content_length ? std::optional<uint64_t>(bytes.size()) : std::nullopt);
    EXPECT_EQ(server().requests().back().accept, "application/octet-stream");

    EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "new build 1.2.0");
    EXPECT_EQ(fs::read_symlink(install_dir_ / "bin" / "merivane-current"), "merivane");
    EXPECT_EQ(fs::file_size(install_dir_ / "share" / "merivane" / "big.bin"), 300u * 1024);
    EXPECT_FALSE(fs::exists(install_dir_ / "share" / "merivane" / "resources" / "old.txt"));
    expect_only_the_kept_install_beside();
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
  // The same bytes signed as what they are not: an older release offered
  // as the new version, another platform's build, a comment without the
  // fields.
  auto signed_as = [&](const std::string& comment) {
    fs::path f = tmp_ / ("as" + std::to_string(++archives_));
    write_text(f, bytes);
    return minisign_sign(key(), f, SignMode::Prehashed, comment);
  };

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
      {"older release offered as newer", 200, bytes, signed_as(release_comment("1.1.0")),
       "The update is signed as version 1.1.0, not the offered v1.2.0"},
      {"another platform's build", 200, bytes, signed_as(release_comment("1.2.0", "linux-aarch64-tar")),
       "The update is signed for the platform linux-aarch64-tar, not linux-x86_64-tar"},
      {"version and platform unsigned", 200, bytes, signed_as("timestamp:1700000000\tfile:update.tar.gz"),
       "The update's signature does not name its version and platform"},
      {"version field twice", 200, bytes,
       signed_as(release_comment("1.1.0") + "\tversion:1.2.0"), "The update's signature names more than one version"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/bad" + std::to_string(++n) + ".tar.gz";
    server().route(path, c.status, c.served);
    auto updater = Updater::build(config(server().url("/unused.json")));
    ASSERT_TRUE(updater);
    Update update{"1.2.0", {server().url(path), base64_of(c.signature_file)}, "linux-x86_64-tar"};
    int chunks = 0;
    auto st = download_and_install(*updater, update, [&](uint64_t, std::optional<uint64_t>) { ++chunks; }, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text.starts_with(c.error_prefix)) << st.error().text;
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
    auto st = download_and_install(*updater, {"1.2.0", {server().url(path), base64_of(sign(c.bytes))}, "linux-x86_64-tar"},
                                            {}, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text.starts_with(c.error)) << st.error().text;
    expect_old_install_whole();
    EXPECT_TRUE(fs::is_empty(outside)) << "something was written outside the install";
  }
}

// Runs `fn` in a child process, as the unprivileged user `nobody` when
// `as_nobody` (this suite may run as root, which no directory permission
// stops). The child's error text comes back through a pipe; empty means
// success.
std::string run_in_child(const std::function<std::string()>& fn, bool as_nobody) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (as_nobody && ::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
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

// Runs `body` in a child that mounts a 1 MiB file system at `disk` (a private
// mount namespace: needs root) holding an install, with its marker and an
// old build, and another program's notes. Empty means success.
std::string on_a_small_disk(const fs::path& disk, const std::function<std::string(const fs::path& install)>& body) {
  fs::create_directories(disk);
  return run_in_child(
      [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
          return "could not mount a small file system: " + errno_text(errno);
        fs::path install = disk / "merivane";
        write_text(install / "bin" / "merivane", "old build");
        write_install_marker(install);
        write_text(disk / "othertool" / "notes.txt", "someone else's notes");
        return body(install);
      },
      /*as_nobody=*/false);
}

std::string sha256_of(const std::string& bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> h{};
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char c : h) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

TEST_F(UpdaterTest, AnUnwritableInstallGoesToThePrivilegedRunnerAndStaysWholeWhenRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave an install the user cannot write";
  std::string bytes = archive(release_tree());
  // The install belongs to root in a directory the unprivileged user cannot
  // write; the privileged runner is a stand-in that keeps its arguments and
  // the archive it was given, then refuses, as pkexec does when the user
  // dismisses the password prompt.
  fs::path runner_dir = tmp_ / "runner";
  fs::create_directories(runner_dir);
  ::chown(runner_dir.c_str(), 65534, 65534);
  write_script(runner_dir / "pkexec-refuses", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (runner_dir / "args").string() +
                                                 "\"\ncp \"$6\" \"" + (runner_dir / "archive").string() +
                                                 "\"\nexit 126\n");
  for (fs::path p = tmp_.path(); p != tmp_.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  if (!move_install_to_locked_folder()) GTEST_SKIP() << "needs root and a folder only root can change";

  InstallOptions options{{install_dir_, "bin/merivane"}, (runner_dir / "pkexec-refuses").string()};
  std::string error = run_in_child(
      [&]() -> std::string {
        auto st = install_archive(bytes, options);
        return st ? std::string() : st.error().text;
      },
      /*as_nobody=*/true);
  EXPECT_EQ(error, "Failed to move the new app into place; the previous install is unchanged");
  expect_old_install_whole();

  // The fixed script, then the install, the archive and its checksum, each
  // an argument of its own.
  std::string args = read_text(runner_dir / "args");
  ASSERT_FALSE(args.empty()) << "the privileged runner was not started";
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = args.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(args.substr(start, nl - start));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "/bin/sh");
  EXPECT_EQ(lines[1], "-c");
  EXPECT_EQ(lines[lines.size() - 3], install_dir_.string());
  EXPECT_EQ(lines.back(), sha256_of(bytes));
  EXPECT_EQ(read_text(runner_dir / "archive"), bytes) << "the runner was handed the verified archive";
}

TEST_F(UpdaterTest, ThePrivilegedInstallChecksItsCopyAndSwapsBesideTheInstall) {
  // `env` stands in for a runner that grants the request: it runs the
  // script as the current user (root in CI).
  fs::path src = release_tree();
  fs::path suid = src / kTop / "bin" / "helper";
  write_text(suid, "#!/bin/sh\n");
  ::chmod(suid.c_str(), 04755);
  std::string bytes = archive(src);
  fs::path file = tmp_ / "verified.tar.gz";
  write_text(file, bytes);
  if (!move_install_to_locked_folder()) GTEST_SKIP() << "needs root and a folder only root can change";
  fs::path unmarked = locked_->path() / "unmarked";
  write_text(unmarked / "kept.txt", "not ours");
  fs::remove(src / kTop / ".merivane-install");
  fs::path unmarked_archive = tmp_ / "unmarked.tar.gz";
  make_tar_gz(src, kTop, unmarked_archive);
  ::chown(install_dir_.c_str(), 65534, 65534);
  before_ = snapshot(install_dir_.parent_path());

  struct Case {
    std::string name;
    fs::path archive, install;
    std::string sum;
    std::string error;
  } refusals[] = {
      {"another archive than the verified one", file, install_dir_, sha256_of("something else"),
       "The update copied for installation does not match its checksum; the previous install is unchanged"},
      {"a folder without the marker", file, unmarked, sha256_of(bytes),
       "The folder " + unmarked.string() + " does not carry the install marker .merivane-install naming Merivane; "
       "nothing was replaced"},
      {"an archive without the marker", unmarked_archive, install_dir_, sha256_of(read_text(unmarked_archive)),
       "Failed to move the new app into place; the previous install is unchanged"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto st = privileged_install("env", c.archive, c.sum, c.install);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.error);
    expect_old_install_whole();
    EXPECT_EQ(read_text(unmarked / "kept.txt"), "not ours");
  }

  // An update interrupted earlier left root's staging folder; it goes.
  fs::create_directories(install_dir_.parent_path() / ".merivane.update-Ab12Cd" / "new");
  auto st = privileged_install("env", file, sha256_of(bytes), install_dir_);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "new build 1.2.0");
  expect_only_the_kept_install_beside();
  struct stat sb {};
  ASSERT_EQ(::stat((install_dir_ / "bin" / "helper").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 06000, 0u) << "set-id bits come from no archive";
  if (::geteuid() == 0) {
    // Not the archive's owner: the install's.
    ASSERT_EQ(::stat((install_dir_ / "bin" / "merivane").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 65534u);
  }
}

TEST_F(UpdaterTest, ThePrivilegedInstallRunsOnlyBelowFoldersOthersCannotChange) {
  std::string bytes = archive(release_tree());
  fs::path file = tmp_ / "verified.tar.gz";
  write_text(file, bytes);
  fs::path started = tmp_ / "runner-started";
  fs::path runner = tmp_ / "runner";
  write_script(runner, "#!/bin/sh\ntouch \"" + started.string() + "\"\nexec \"$@\"\n");
  const std::string refusal = "This copy of Merivane is in a folder that other users can change (";
  const std::string advice =
      "); it cannot be updated safely from here. Ask an administrator to move it into a system folder or reinstall it "
      "with install.sh in your own home.";

  // Below the shared temporary directory (others may write there): refused
  // before the runner is started.
  auto st = privileged_install(runner.string(), file, sha256_of(bytes), install_dir_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with(refusal) && st.error().text.ends_with(advice)) << st.error().text;
  EXPECT_FALSE(fs::exists(started)) << "the runner was started";
  expect_old_install_whole();

  if (!move_install_to_locked_folder()) GTEST_SKIP() << "needs root and a folder only root can change";
  fs::path apps = install_dir_.parent_path();
  // A folder its group may change.
  ::chmod(apps.c_str(), 0775);
  st = privileged_install(runner.string(), file, sha256_of(bytes), install_dir_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, refusal + apps.string() + advice);
  EXPECT_FALSE(fs::exists(started)) << "the runner was started";
  ::chmod(apps.c_str(), 0755);

  // Opened to others after the check here: root's own check refuses.
  write_script(runner, "#!/bin/sh\ntouch \"" + started.string() + "\"\nchmod 0777 \"" + apps.string() +
                           "\"\nexec \"$@\"\n");
  st = privileged_install(runner.string(), file, sha256_of(bytes), install_dir_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, refusal + apps.string() + advice);
  EXPECT_TRUE(fs::exists(started)) << "the runner was not started";
  ::chmod(apps.c_str(), 0755);
  expect_old_install_whole();
}

TEST_F(UpdaterTest, OnlyAFolderWithTheInstallMarkerIsReplaced) {
  // A prefix shared with another program: ~/apps/bin/merivane makes ~/apps
  // the install, which also holds another program's files.
  fs::path prefix = tmp_ / "shared";
  write_text(prefix / "bin" / "merivane", "old build");
  write_text(prefix / "bin" / "othertool", "another program");
  write_text(prefix / "share" / "othertool" / "notes.txt", "its notes");
  std::string bytes = archive(release_tree());
  server().route("/marker.tar.gz", 200, bytes);
  struct Case {
    std::string name;
    std::function<void()> marker;
  } cases[] = {
      {"no marker", [] {}},
      {"a marker naming another program", [&] { write_text(prefix / ".merivane-install", "application=othertool\n"); }},
      {"a marker that is a link", [&] {
         write_install_marker(tmp_ / "elsewhere");
         fs::remove(prefix / ".merivane-install");
         fs::create_symlink(tmp_ / "elsewhere" / ".merivane-install", prefix / ".merivane-install");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.marker();
    auto before = snapshot(tmp_.path());
    auto cfg = config(server().url("/unused.json"));
    cfg.install = InstallLocation{prefix, "bin/merivane"};
    auto updater = Updater::build(cfg);
    ASSERT_TRUE(updater);
    auto st = download_and_install(*updater, {"1.2.0", {server().url("/marker.tar.gz"), base64_of(sign(bytes))},
                                             "linux-x86_64-tar"},
                                            {}, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "The folder " + prefix.string() +
                              " does not carry the install marker .merivane-install naming Merivane; only a folder "
                              "made by Merivane's installer is replaced");
    // Nothing here changed, the signed files written for this case aside.
    auto after = snapshot(tmp_.path());
    std::erase_if(after, [&](const auto& e) { return !before.contains(e.first) && e.first.starts_with("signed"); });
    EXPECT_EQ(after, before);
  }
}

TEST_F(UpdaterTest, OnlyANewerVersionIsInstalled) {
  std::string bytes = archive(release_tree());
  auto updater = Updater::build(config(server().url("/unused.json"), "1.2.0"));
  ASSERT_TRUE(updater);
  for (const char* offered : {"1.2.0", "1.1.9"}) {
    auto st = download_and_install(*updater, 
        {offered, {server().url("/never.tar.gz"), base64_of(sign(bytes))}, "linux-x86_64-tar"}, {}, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, std::string("The offered v") + offered + " is not newer than the running v1.2.0");
  }
  for (const auto& r : server().requests()) EXPECT_NE(r.path, "/never.tar.gz");
  expect_old_install_whole();
}

long peak_rss_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST_F(UpdaterTest, ManifestsOverTheCapAreRefusedWithoutBeingHeld) {
  // 1.5 MiB with a Content-Length is refused before the body is read; 64
  // MiB without one is cut off once it passes 1 MiB.
  std::string piece(64 * 1024, ' ');
  server().route("/big-with-length.json", 200, piece, true, 24);
  server().route("/big-without-length.json", 200, piece, false, 1024);
  // The first request opens libcurl and its TLS library: their memory is
  // not the answer's, so it is paid before the measure starts.
  server().route("/warm.json", 200, "{}", true, 1);
  {
    auto warm = Updater::build(config(server().url("/warm.json")));
    ASSERT_TRUE(warm);
    (void)warm->check();
  }
  long peak_before = peak_rss_kib();
  for (const char* path : {"/big-with-length.json", "/big-without-length.json"}) {
    SCOPED_TRACE(path);
    auto updater = Updater::build(config(server().url(path)));
    ASSERT_TRUE(updater);
    auto result = updater->check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "The release JSON could not be read: The answer is larger than 1048576 bytes");
  }
  EXPECT_LT(peak_rss_kib() - peak_before, 16 * 1024) << "the process's peak memory grew with the answer";
}

TEST_F(UpdaterTest, ArchivesOverTheCapAndStalledServersEndTheAttempt) {
  std::string bytes = archive(release_tree());
  std::string sig = base64_of(sign(bytes));
  server().route("/cap-length.tar.gz", 200, bytes, true);
  server().route("/cap-nolength.tar.gz", 200, bytes, false);
  server().route("/drip.tar.gz", 200, bytes, true, 1, /*drip=*/true);
  server().route("/drip.json", 200, manifest_for(server().url("/drip.tar.gz"), sign(bytes)), true, 1, /*drip=*/true);

  auto cfg = config(server().url("/drip.json"));
  cfg.max_archive_bytes = 64 * 1024;
  cfg.check_timeout = std::chrono::seconds(2);
  cfg.download_timeout = std::chrono::seconds(2);
  auto updater = Updater::build(cfg);
  ASSERT_TRUE(updater);
  for (const char* path : {"/cap-length.tar.gz", "/cap-nolength.tar.gz"}) {
    SCOPED_TRACE(path);
    auto st = download_and_install(*updater, {"1.2.0", {server().url(path), sig}, "linux-x86_64-tar"}, {}, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "Could not download the update: The answer is larger than 65536 bytes");
    expect_old_install_whole();
  }

  // A server sending a byte a second: the check and the download each end
  // at their time limit.
  auto started = std::chrono::steady_clock::now();
  auto checked = updater->check();
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().text.starts_with("Could not reach the update server: ")) << checked.error().text;
  auto st = download_and_install(*updater, {"1.2.0", {server().url("/drip.tar.gz"), sig}, "linux-x86_64-tar"}, {}, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("Could not download the update: ")) << st.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  expect_old_install_whole();
}

TEST_F(UpdaterTest, ChainedLinksAreRefused) {
  // b/c -> .. is harmless alone, and x -> b/c/../.. looks like the top by its
  // text; together x climbs two folders above the install.
  fs::path src = release_tree();
  fs::create_directories(src / kTop / "b");
  fs::create_symlink("..", src / kTop / "b" / "c");
  fs::create_symlink("b/c/../..", src / kTop / "x");
  std::string bytes = archive(src);
  server().route("/chained.tar.gz", 200, bytes);
  auto updater = Updater::build(config(server().url("/unused.json")));
  ASSERT_TRUE(updater);
  auto st = download_and_install(*updater, {"1.2.0", {server().url("/chained.tar.gz"), base64_of(sign(bytes))},
                                           "linux-x86_64-tar"},
                                          {}, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("The update archive holds an unsafe link: merivane-1.2.0/"))
      << st.error().text;
  expect_old_install_whole();
}

TEST_F(UpdaterTest, AFullDiskLeavesEverythingAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // A 1 MiB file system holding the install and another program's folder;
  // the update unpacks to 2 MiB.
  fs::path src = release_tree();
  std::mt19937 rng(3);
  std::string big(2 * 1024 * 1024, '\0');
  for (auto& ch : big) ch = static_cast<char>(rng());
  write_text(src / kTop / "share" / "merivane" / "huge.bin", big);
  std::string bytes = archive(src);
  fs::path disk = tmp_ / "disk";
  std::string error = on_a_small_disk(disk, [&](const fs::path& install) -> std::string {
    auto before = snapshot(disk);
    auto st = install_archive(bytes, {{install, "bin/merivane"}, "/bin/false"});
    if (st) return "the update was installed on a full disk";
    if (snapshot(disk) != before) return "the folder changed: " + st.error().text;
    if (st.error().text.ends_with("; the previous install is unchanged")) return "";
    return "unexpected error: " + st.error().text;
  });
  EXPECT_EQ(error, "");
}

TEST_F(UpdaterTest, ANameSortedArchiveOnAFullDiskIsRefusedAndNeverUnpackedShort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // Packed as the release script packs: sorted by name, so the marker and
  // bin/ come first and the back end's big file after them. On a disk that
  // fills up halfway the file system refuses the big file's writes.
  fs::path src = release_tree();
  std::mt19937 rng(5);
  std::string big(2 * 1024 * 1024, '\0');
  for (auto& ch : big) ch = static_cast<char>(rng());
  write_text(src / kTop / "share" / "merivane" / "resources" / "src" / "combined_dashboard.py", big);
  std::string bytes = archive(src, {"--sort=name"});
  fs::path disk = tmp_ / "disk";
  std::string error = on_a_small_disk(disk, [&](const fs::path& install) -> std::string {
    auto before = snapshot(disk);
    // The whole install: refused by the free-space check before anything
    // is written beside the install.
    auto st = install_archive(bytes, {{install, "bin/merivane"}, "/bin/false"});
    if (st) return "the update was installed on a full disk";
    if (snapshot(disk) != before) return "the folder changed: " + st.error().text;
    if (!st.error().text.starts_with("There is not enough free space in " + disk.string() +
                                     " for the update: it needs ") ||
        !st.error().text.ends_with(" are free; the previous install is unchanged"))
      return "unexpected error: " + st.error().text;
    // The unpacking on its own, past any check of the room: the short
    // write fails it, whatever libarchive calls it.
    fs::path unpacked = disk / "unpacked";
    fs::create_directories(unpacked);
    auto unpacked_st = unpack_archive(bytes, unpacked);
    if (unpacked_st) return "the archive was unpacked whole on a full disk";
    if (unpacked_st.error().text.find("No space left on device (os error 28)") == std::string::npos)
      return "unexpected unpacking error: " + unpacked_st.error().text;
    return "";
  });
  EXPECT_EQ(error, "");
}

TEST_F(UpdaterTest, TheFoldersOfAnInterruptedUpdateAreRemovedAndNothingElse) {
  fs::path apps = install_dir_.parent_path();
  fs::path temp = tmp_ / "temp";
  // What a kill during unpacking leaves, beside the install and in the
  // temporary directory.
  write_text(apps / ".merivane.update-abc123" / "new" / kTop / "bin" / "merivane", "half an update");
  write_text(temp / "merivane-update-Q1w2E3" / "update.tar.gz", "half an archive");
  // Names that are not exactly ours, a link with our name, someone else's
  // folder with our name.
  write_text(apps / ".merivane.update-abc1234" / "keep", "x");
  write_text(apps / ".othertool.update-abc123" / "keep", "x");
  write_text(apps / ".merivane.install-abc123" / "keep", "x");
  write_text(temp / "merivane-update-notes" / "keep", "x");
  write_text(tmp_ / "elsewhere" / "keep", "x");
  fs::create_directory_symlink(tmp_ / "elsewhere", apps / ".merivane.update-lnk123");
  // The previous version kept by an earlier update is no staging folder.
  write_text(apps / ".merivane.previous" / "bin" / "merivane", "older build");
  if (::geteuid() == 0) {
    write_text(apps / ".merivane.update-nob123" / "keep", "x");
    ASSERT_EQ(::chown((apps / ".merivane.update-nob123").c_str(), 65534, 65534), 0);
  }
  auto kept = [&] {
    std::set<std::string> names;
    for (const fs::path& dir : {apps, temp})
      for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  };
  std::set<std::string> all = kept();

  // Without the marker the install may be the folder in staging: nothing goes.
  fs::rename(install_dir_ / ".merivane-install", tmp_ / "marker");
  EXPECT_TRUE(remove_stale_staging(install_dir_, temp).empty());
  EXPECT_EQ(kept(), all);
  fs::rename(tmp_ / "marker", install_dir_ / ".merivane-install");

  auto removed = remove_stale_staging(install_dir_, temp);
  EXPECT_EQ(std::set<fs::path>(removed.begin(), removed.end()),
            (std::set<fs::path>{apps / ".merivane.update-abc123", temp / "merivane-update-Q1w2E3"}));
  all.erase(".merivane.update-abc123");
  all.erase("merivane-update-Q1w2E3");
  EXPECT_EQ(kept(), all);
  EXPECT_EQ(read_text(tmp_ / "elsewhere" / "keep"), "x") << "a link's target was touched";
  EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "old build");

  // The next update clears what is left of the one before, then installs.
  write_text(apps / ".merivane.update-xyz789" / "new" / "file", "half an update");
  auto st = install_archive(archive(release_tree()), {{install_dir_, "bin/merivane"}, "/bin/false"});
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_FALSE(fs::exists(apps / ".merivane.update-xyz789"));
  EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "new build 1.2.0");
  EXPECT_EQ(read_text(apps / ".merivane.previous" / "bin" / "merivane"), "old build") << "the older kept one is replaced";
}

TEST_F(UpdaterTest, TheReplacedInstallIsKeptAndGoesBackInPlace) {
  fs::path apps = install_dir_.parent_path();
  fs::path kept = kept_install_path(install_dir_);
  InstallOptions options{{install_dir_, "bin/merivane"}, ""};
  write_text(install_dir_ / ".merivane-install", "application=merivane\nversion=1.0.0\n");
  EXPECT_FALSE(check_kept_install(install_dir_, "bin/merivane")) << "nothing is kept before an update";
  EXPECT_FALSE(swap_back_install(options));
  EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "old build");

  fs::path src = release_tree();
  write_text(src / kTop / ".merivane-install", "application=merivane\nversion=1.2.0\n");
  ASSERT_TRUE(install_archive(archive(src), options));
  auto version = check_kept_install(install_dir_, "bin/merivane");
  ASSERT_TRUE(version) << version.error().text;
  EXPECT_EQ(*version, "1.0.0");
  EXPECT_EQ(read_text(kept / "share" / "merivane" / "resources" / "old.txt"), "old resource");

  // Going back: the kept install is in place again, the newer one is gone,
  // and nothing else beside them moved.
  auto st = swap_back_install(options);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "old build");
  EXPECT_FALSE(fs::exists(kept));
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(apps)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"merivane", "othertool"}));

  // What the updater does not take for a kept install: a link, a folder
  // without the marker or its version, one without the program.
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] { fs::create_directory_symlink(tmp_ / "tree" / kTop, kept); }},
      {"no marker", [&] { write_text(kept / "bin" / "merivane", "x"); }},
      {"no version", [&] {
         write_text(kept / "bin" / "merivane", "x");
         write_install_marker(kept);
       }},
      {"no program", [&] { write_text(kept / ".merivane-install", "application=merivane\nversion=0.9.0\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_FALSE(check_kept_install(install_dir_, "bin/merivane"));
    EXPECT_FALSE(swap_back_install(options));
    EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "old build");
    fs::remove_all(kept);
    fs::remove(kept);
  }
}

TEST_F(UpdaterTest, AnInstallInRootsFoldersKeepsThePreviousOneAndPutsItBack) {
  fs::path src = release_tree();
  std::string bytes = archive(src);
  fs::path file = tmp_ / "verified.tar.gz";
  write_text(file, bytes);
  if (!move_install_to_locked_folder()) GTEST_SKIP() << "needs root and a folder only root can change";
  write_text(install_dir_ / ".merivane-install", "application=merivane\nversion=1.0.0\n");
  // An older kept install is replaced by this update's.
  write_text(kept_install_path(install_dir_) / "bin" / "merivane", "older build");
  ASSERT_TRUE(privileged_install("env", file, sha256_of(bytes), install_dir_));
  EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "new build 1.2.0");
  expect_only_the_kept_install_beside();

  // `env` grants what pkexec would; the swap back is root's too.
  InstallOptions options{{install_dir_, "bin/merivane"}, "env"};
  auto st = swap_back_install(options);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(read_text(install_dir_ / "bin" / "merivane"), "old build");
  EXPECT_FALSE(fs::exists(kept_install_path(install_dir_)));
}

}  // namespace
}  // namespace merivane::testing
