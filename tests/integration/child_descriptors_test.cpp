// A child gets standard input, output and error and nothing else, even
// while the parent has a TLS connection open and holds descriptors that
// were not opened close-on-exec.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "platform/process.h"
#include "support/test_support.h"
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


std::string descriptor_target(pid_t pid, const std::string& fd) {
  char buf[128];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The LISTEN_* entries of a process's environment, in its order.
std::vector<std::string> listen_entries(pid_t pid) {
  std::string env = testing::read_text("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string entry = env.substr(at, end - at);
    if (entry.starts_with("LISTEN_")) out.push_back(entry);
    at = end + 1;
  }
  return out;
}

// A socket handed over arrives as descriptor 3 and nothing else comes with
// it; the claim names the child itself; a claim this process inherited is
// never passed on, with a hand-over or without.
TEST(ChildDescriptors, AHandedOverSocketIsTheChildsThirdDescriptorAndItsClaimItsOwn) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  // Far from 3, so that the child must move it there.
  int high = ::fcntl(sock, F_DUPFD_CLOEXEC, 40);
  ::close(sock);
  ASSERT_GE(high, 40);
  struct stat st{};
  ASSERT_EQ(::fstat(high, &st), 0);
  const std::string socket_name = "socket:[" + std::to_string(st.st_ino) + "]";
  // As if this process had been started by socket activation itself.
  ::setenv("LISTEN_FDS", "2", 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDNAMES", "inherited", 1);
  struct Case {
    const char* name;
    int listen_fd;
  };
  for (const Case& c : {Case{"handed over", high}, Case{"none", -1}}) {
    SCOPED_TRACE(c.name);
    SpawnOptions child;
    child.program = "/bin/sleep";
    child.args = {"30"};
    child.listen_fd = c.listen_fd;
    // The spawner thread forks the children that die with the shell, as
    // the server is; both ways must give the same.
    for (DieWithParent die : {DieWithParent::No, DieWithParent::Yes}) {
      child.die_with_parent = die;
      auto p = spawn(child);
      ASSERT_TRUE(p) << p.error().text;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto fds = open_descriptors(p->pid());
      auto env = listen_entries(p->pid());
      std::string third = descriptor_target(p->pid(), "3");
      p->kill_and_reap();
      if (c.listen_fd >= 0) {
        EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
        EXPECT_EQ(third, socket_name);
        EXPECT_EQ(env, (std::vector<std::string>{"LISTEN_FDS=1", "LISTEN_PID=" + std::to_string(p->pid())}));
      } else {
        EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
        EXPECT_EQ(env, std::vector<std::string>{});
      }
    }
  }
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDNAMES");
  ::close(high);
}

}  // namespace
}  // namespace merivane
