// Inputs at the edges of what each rule takes, where one character or one
// step out of order turns a refusal into an acceptance:
//  - an address that hides another host behind a backslash and an "@";
//  - download names carrying the marks that isolate text direction;
//  - the server's answer to the identity challenge when it is empty, cut
//    short or made with another key;
//  - "Try again" pressed at the very moment the page hears of a failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/bundle_config.h"
#include "dashboard/routes.h"
#include "dashboard/server_challenge.h"
#include "platform/downloads.h"
#include "platform/page_origins.h"
#include "setup/setup_run.h"
#include "support/fake_services.h"
#include "support/test_support.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;

// A browser reads "\" as "/" in a web address, so the host of each of these
// is evil.example: none may count as the dashboard, neither for the routes
// the dashboard follows nor for what a page may reach.
TEST(EdgeInputs, AnAddressHidingAnotherHostIsNotTheDashboard) {
  const char* addresses[] = {
      "http://evil.example\\@127.0.0.1:9222/",
      "http://evil.example\\@127.0.0.1:9222/workshop",
      "http:\\\\evil.example\\@127.0.0.1:9222/",
      "http://evil.example\\x@127.0.0.1:9222/clients",
  };
  const auto origins = app_identity().page_origins;
  for (const char* a : addresses) {
    EXPECT_EQ(route_of(a), std::nullopt) << a;
    EXPECT_FALSE(page_may_reach(a, origins)) << a;
  }
  // The same shape without the backslash is the dashboard, behind a name.
  EXPECT_EQ(route_of("http://someone@127.0.0.1:9222/clients"), "/clients");
}

// U+2066..U+2069 (LEFT-TO-RIGHT, RIGHT-TO-LEFT and FIRST STRONG ISOLATE, POP
// DIRECTIONAL ISOLATE) show a name other than the one saved.
TEST(EdgeInputs, DownloadNamesWithDirectionIsolatesAreRefused) {
  const char* isolates[] = {"\xe2\x81\xa6", "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9"};
  for (const char* mark : isolates) {
    for (const std::string& name : {std::string("invoice") + mark + "fdp.exe", std::string(mark) + "invoice.pdf",
                                    std::string("invoice.pdf") + mark}) {
      EXPECT_EQ(download_file_name(name), std::nullopt) << "U+" << std::hex << (0x2066 + (mark[2] - '\xa6'));
    }
  }
  // Their neighbours are ordinary text.
  EXPECT_EQ(download_file_name("invoice\xe2\x81\xa0.pdf"), "invoice\xe2\x81\xa0.pdf");  // WORD JOINER
}

// A one-shot HTTP server on a free loopback port: it reads the request,
// hands its target to `answer` and sends back what that returns.
class OneAnswer {
 public:
  explicit OneAnswer(std::function<std::string(const std::string& target)> answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[512];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      auto start = request.find(' ') + 1;
      std::string reply = answer(request.substr(start, request.find(' ', start) - start));
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string nonce_of(const std::string& target) { return target.substr(target.find("nonce=") + 6); }

std::string ok_with(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(EdgeInputs, OnlyTheFullAnswerMadeWithOurSecretIsOurs) {
  const std::string secret = "the secret this shell gave its server";
  struct Case {
    const char* what;
    std::function<std::string(const std::string& nonce)> body;
    ServerIdentity expected;
  };
  const Case cases[] = {
      {"the right answer", [&](const std::string& n) { return identity_answer(secret, n); }, ServerIdentity::Ours},
      {"an empty body", [](const std::string&) { return std::string(); }, ServerIdentity::NotOurs},
      {"blanks only", [](const std::string&) { return std::string(" \r\n"); }, ServerIdentity::NotOurs},
      {"the right answer cut short",
       [&](const std::string& n) { return identity_answer(secret, n).substr(0, 32); }, ServerIdentity::NotOurs},
      {"one character short",
       [&](const std::string& n) { return identity_answer(secret, n).substr(1); }, ServerIdentity::NotOurs},
      {"made with another key",
       [](const std::string& n) { return identity_answer("another secret", n); }, ServerIdentity::NotOurs},
      {"the right answer and more",
       [&](const std::string& n) { return identity_answer(secret, n) + "00"; }, ServerIdentity::NotOurs},
  };
  for (const auto& c : cases) {
    OneAnswer server([&](const std::string& target) { return ok_with(c.body(nonce_of(target))); });
    EXPECT_EQ(challenge_server(server.port(), secret, 5s), c.expected) << c.what;
  }
}

// The setup window whose page presses "Try again" as soon as it hears the
// failure, on the thread that told it.
class PressingAtOnce : public SetupWindow {
 public:
  bool present() const override { return true; }
  void bring_forward() override {}
  void emit(const std::string& event, const Json&) override {
    if (event == "setup-error" && run) taken.push_back(run->retry());
  }
  SetupRun* run = nullptr;
  std::vector<bool> taken;
};

TEST(EdgeInputs, TryAgainPressedAsTheFailureArrivesIsTaken) {
  struct Case {
    const char* what;
    std::function<void(SetupRun&, const AppPaths&)> run;
  };
  const Case cases[] = {
      {"first-run setup", [](SetupRun& r, const AppPaths& p) { r.first_setup(p, nullptr); }},
      {"the package refresh", [](SetupRun& r, const AppPaths& p) { (void)r.refresh(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    AppPaths paths{tmp / "data", tmp / "resources", tmp / "uv"};
    std::filesystem::create_directories(paths.data_dir);
    OwnedThreads threads;
    Timings timings;
    PressingAtOnce window;
    int runs = 0;
    auto failing = [&](auto&&...) -> Status { return ++runs == 1 ? fail("uv venv failed (exit 1)") : Status{}; };
    SetupRun run(SetupRunServices{SetupRunner{threads, timings, [](const Json&) {}}, window,
                                  [](const AppPaths&, bool) {}},
                 failing, failing);
    window.run = &run;
    c.run(run, paths);
    EXPECT_EQ(window.taken, std::vector<bool>{true});
    EXPECT_TRUE(threads.join(30s).empty());
    EXPECT_EQ(runs, 2) << "the press ran nothing";
  }
}

}  // namespace
}  // namespace merivane
