// A child gets standard input, output and error and nothing else, even
// while the parent has a TLS connection open and holds descriptors that
// were not opened close-on-exec.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "platform/process.h"
#include "support/update_support.h"
#include "update/https_client.h"

namespace merivane {
namespace {

std::set<std::string> open_descriptors(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') out.insert(e->d_name);
  ::closedir(d);
  return out;
}

TEST(ChildDescriptors, OnlyStandardStreamsReachAChildDuringAnHttpsTransfer) {
  testing::TempDir tmp;
  auto cert = testing::make_tls_cert(tmp.path(), "local", "IP:127.0.0.1");
  testing::HttpsTestServer server(tmp / "server", cert);
  server.route("/big", 200, std::string(4 << 20, 'x'));

  // What a library might leave inheritable.
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 3);

  HttpsOptions o;
  o.ca_file = cert.cert.string();
  o.max_body_bytes = uint64_t{1} << 30;  // the body only keeps the transfer open
  std::set<std::string> seen;
  bool checked = false;
  auto r = https_get(server.url("/big"), "*/*", o, [&](uint64_t, std::optional<uint64_t>) {
    if (checked) return;
    checked = true;
    // Mid-transfer: the connection's socket is open in this process.
    SpawnOptions child;
    child.program = "/bin/sleep";
    child.args = {"30"};
    auto c = spawn(child);
    ASSERT_TRUE(c) << c.error().text;
    // The program opens files of its own while it starts (its locale); what
    // it was given is what it holds once it sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    seen = open_descriptors(c->pid());
    c->kill_and_reap();
  });
  ::close(plain);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(checked);
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2"}));
}

}  // namespace
}  // namespace merivane
