// Single instance over a real Unix-domain socket in a temporary directory:
// the first claim listens, a second hands its arguments over, and a socket
// file left by a crashed instance does not block the next start.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <glib.h>

#include "platform/gtk/single_instance.h"

namespace merivane {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory, so sockets of tests running side by side never meet and
// leftovers go with the directory.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/merivane-si-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ / "care.merivane.test.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the default main context until `done` holds (or 10 s pass).
  static bool pump_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so one that already holds succeeds without
    // touching the context.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // FALSE makes this return at once when nothing is ready; a blocking call could sleep past
      // the deadline. The watch callbacks run inside it, on the test's own thread, so what they
      // fill needs no lock.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(SingleInstanceTest, SecondLaunchForwardsItsArguments) {
  auto first = claim_single_instance(path_, {});
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_FALSE(first->forwarded);
  ASSERT_TRUE(first->listener.valid());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the group and other bits: mode 0600 leaves 0, while 0644 would leave 0044 and
  // fail.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the socket is private to the user";

  std::vector<std::vector<std::string>> received;
  unsigned watch = watch_instance_listener(first->listener, [&](std::vector<std::string> args) {
    received.push_back(std::move(args));
  });

  // Quotes, spaces, a non-ASCII letter and an empty last argument must all come through the
  // hand-over unchanged.
  const std::vector<std::string> args = {"--new-tab", "merivane://token?t=abc \"quoted\" ü", ""};
  // Claimed on another thread because this one has to pump the context for the first instance to
  // receive anything.
  auto second = std::async(std::launch::async, [&] { return claim_single_instance(path_, args); });
  ASSERT_TRUE(pump_until([&] { return !received.empty(); }));
  auto claim = second.get();
  ASSERT_TRUE(claim) << claim.error().text;
  EXPECT_TRUE(claim->forwarded);
  // A launch that handed over its arguments gets no listener, so callers must look at forwarded
  // first.
  EXPECT_FALSE(claim->listener.valid());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], args);
  // The watch goes before the listener is closed, so the main context never polls a closed
  // descriptor.
  g_source_remove(watch);

  // Closing the first instance removes its socket; the next launch listens.
  first->listener.close();
  EXPECT_FALSE(fs::exists(path_));
  auto next = claim_single_instance(path_, {});
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_FALSE(next->forwarded);
}

// Where the socket's folder is shared (no XDG_RUNTIME_DIR), another account
// can listen at the socket's name first. A second launch's arguments (a
// deep link's access code) must not reach it.
TEST_F(SingleInstanceTest, NothingIsHandedToAnotherAccountsListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_parent[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    (void)!::write(to_parent[1], "r", 1);
    // Everything the launch sends, until it hangs up.
    int c = ::accept(fd, nullptr, nullptr);
    timeval limit{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    ssize_t n, total = 0;
    while ((n = ::read(c, buf, sizeof buf)) > 0) total += n;
    std::string heard = std::to_string(total);
    (void)!::write(to_parent[1], heard.data(), heard.size());
    ::_exit(0);
  }
  ::close(to_parent[1]);
  char ready = 0;
  ASSERT_EQ(::read(to_parent[0], &ready, 1), 1) << "the other account's listener did not start";

  auto claim = claim_single_instance(path_, {"merivane://token/CODE-FOR-ME"});
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().text.find("Another account's program answers at " + path_.string()), std::string::npos)
      << claim.error().text;
  EXPECT_NE(claim.error().text.find("nothing was handed to it"), std::string::npos) << claim.error().text;

  std::string heard;
  char buf[32];
  ssize_t n;
  while ((n = ::read(to_parent[0], buf, sizeof buf)) > 0) heard.append(buf, static_cast<size_t>(n));
  ::close(to_parent[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(heard, "0") << "bytes the other account's listener received";
}

TEST_F(SingleInstanceTest, StaleSocketFileIsReplaced) {
  // A socket file nobody listens on, as a crashed instance leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The unchecked copy relies on a short path: 47 characters and the terminating zero, against the
  // 108 bytes of sun_path on Linux.
  std::strcpy(addr.sun_path, path_.c_str());
  // bind creates the file, and closing the descriptor does not remove it. With no listen call, a
  // connection to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path_));

  auto claim = claim_single_instance(path_, {"--new-window"});
  ASSERT_TRUE(claim) << claim.error().text;
  // Nobody took the arguments, so this launch has to act on them itself.
  EXPECT_FALSE(claim->forwarded);
  EXPECT_TRUE(claim->listener.valid());
}

TEST_F(SingleInstanceTest, MalformedHandOverIsIgnored) {
  auto first = claim_single_instance(path_, {});
  ASSERT_TRUE(first) << first.error().text;
  int calls = 0;
  unsigned watch = watch_instance_listener(first->listener, [&](std::vector<std::string>) { ++calls; });
  // Set on the peer thread and polled on this one, hence atomic.
  std::atomic<bool> closed{false};
  std::thread peer([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Valid JSON of the wrong shape, so it is the check for a list that must refuse it and not
      // the parser.
      const char junk[] = "{\"not\": \"a list\"}";
      (void)!::write(fd, junk, sizeof junk - 1);
      ::shutdown(fd, SHUT_WR);
      // The read returns once an answer comes or the connection ends. That holds back closed until
      // the listener has dealt with the message, so a count of 0 calls means something.
      char ack[8];
      (void)!::read(fd, ack, sizeof ack);
    }
    ::close(fd);
    closed = true;
  });
  EXPECT_TRUE(pump_until([&] { return closed.load(); }));
  peer.join();
  EXPECT_EQ(calls, 0);
  g_source_remove(watch);
}

// The activation token rides along as one more array element: the first
// instance takes it out of the arguments, and one that does not know it
// sees an argument it ignores.
TEST_F(SingleInstanceTest, SecondLaunchHandsOverItsActivationToken) {
  auto first = claim_single_instance(path_, {});
  ASSERT_TRUE(first) << first.error().text;
  std::vector<Handover> received;
  // A callback taking a Handover also receives the token; the ones above take the bare arguments.
  unsigned watch = watch_instance_listener(first->listener, [&](Handover h) { received.push_back(std::move(h)); });
  const std::string token = "gnome-shell/Merivane/2417-3-host_TIME123456";
  auto second = std::async(std::launch::async, [&] { return claim_single_instance(path_, {"--new-tab"}, token); });
  ASSERT_TRUE(pump_until([&] { return !received.empty(); }));
  ASSERT_TRUE(second.get());
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"--new-tab"}));
  EXPECT_EQ(received[0].activation_token, token);
  g_source_remove(watch);
}

TEST(Handover, TokenTravelsAsALastElementAndOnlyPrintableTokensCount) {
  EXPECT_EQ(handover_text({"a"}, ""), R"(["a"])");
  EXPECT_EQ(handover_text({"a"}, "tok-1"), R"(["a","--activation-token=tok-1"])");
  // The space disqualifies the token, which is dropped without failing the hand-over.
  EXPECT_EQ(handover_text({}, "bad token"), "[]");
  // In the last four cases the token is refused, yet its element still vanishes from the
  // arguments. The escapes sit in raw strings, so the JSON parser decodes them, not C++.
  struct Case {
    const char* text;
    std::vector<std::string> args;
    std::string token;
  } cases[] = {
      {R"(["--new-window"])", {"--new-window"}, ""},  // an older launch
      {R"(["x","--activation-token=abc_TIME9"])", {"x"}, "abc_TIME9"},
      {R"(["--activation-token=a b"])", {}, ""},
      {R"(["--activation-token=a\nb"])", {}, ""},
      {R"(["--activation-token="])", {}, ""},
      {R"(["--activation-token=\u00fc"])", {}, ""},
  };
  for (const auto& c : cases) {
    auto h = parse_handover(c.text);
    // Stops the test here, since the lines below dereference h.
    ASSERT_TRUE(h) << c.text;
    EXPECT_EQ(h->args, c.args) << c.text;
    EXPECT_EQ(h->activation_token, c.token) << c.text;
  }
  EXPECT_FALSE(parse_handover("{}"));
}

TEST(ParseForwardedArgs, OnlyAListOfStrings) {
  EXPECT_EQ(parse_forwarded_args(R"(["a","b"])").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parse_forwarded_args("[]").value().empty());
  // One element that is not a string spoils the whole list, and a lone JSON string is not a list.
  for (const char* bad : {"", "x", "{}", "[1]", "[\"a\",null]", "\"a\""}) EXPECT_FALSE(parse_forwarded_args(bad)) << bad;
}

}  // namespace
}  // namespace merivane
