// The dashboard server's secret and its log, through the headless shell with
// a small Python server on the dashboard port that records what it was given
// and answers the identity challenge (rightly, or with the wrong key).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "dashboard/dashboard.h"
#include "dashboard/server_challenge.h"
#include "dashboard/server_log.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// mode "right": answers the challenge with the secret it was given; "wrong":
// with another key; "none": knows no challenge (404); "chatty": prints 5 MB
// first, then answers rightly.
void install_server(AppFixture& f, const std::string& mode) {
  write_text(f.control / "mode", mode);
  write_text(f.control / "server.py", R"PY(
import hashlib, hmac, os, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qs, urlsplit
C = sys.argv[1]
mode = open(C + "/mode").read().strip()
secret = os.environ.get("MERIVANE_SERVER_SECRET", "")
with open(C + "/server.pids", "a") as f: f.write("%d\n" % os.getpid())
with open(C + "/seen", "a") as f: f.write(secret + "|" + " ".join(sys.argv) + "\n")
if mode == "chatty":
    for i in range(50000): sys.stdout.write("%07d " % i + "x" * 91 + "\n")
    sys.stdout.write("the last line of the flood\n"); sys.stdout.flush()
print("serving with " + ("a" if secret else "no") + " secret", file=sys.stderr, flush=True)
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        u = urlsplit(self.path)
        if u.path != "/.well-known/merivane-identity" or mode == "none":
            self.send_error(404); return
        key = "not-the-secret" if mode == "wrong" else secret
        body = hmac.new(key.encode(), parse_qs(u.query)["nonce"][0].encode(), hashlib.sha256).hexdigest().encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = HTTPServer(("127.0.0.1", 9222), H)
s.serve_forever()
)PY");
  testing::write_script(f.data_dir / "venv" / "bin" / "python",
                        "#!/bin/sh\ncase \"$1\" in *combined_dashboard.py) exec /usr/bin/python3 '" +
                            (f.control / "server.py").string() + "' '" + f.control.string() +
                            "' \"$@\";; esac\nexit 64\n");
}

std::vector<std::string> seen_secrets(const AppFixture& f) {
  std::vector<std::string> out;
  std::istringstream in(read_text(f.control / "seen"));
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find('|')));
  return out;
}

void normal_start(AppFixture& f) {
  f.mark_setup_complete();
  f.make_app(f.recording_timings(100));
  f.start();
}

bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ServerSecret, EachStartHasItsOwnSecretPlantedBeforeAnyDashboardWindow) {
  AppFixture f;
  install_server(f, "right");
  ::testing::internal::CaptureStderr();
  normal_start(f);
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main"); }, 20s));
  EXPECT_TRUE(f.events_text("server-error").empty());

  auto secrets = seen_secrets(f);
  ASSERT_EQ(secrets.size(), 1u);
  const std::string first = secrets[0];
  EXPECT_TRUE(is_hex64(first)) << first;
  // Never on the command line.
  EXPECT_EQ(read_text(f.control / "seen").find(first, 1), std::string::npos);

  auto cookies = f.shell.cookies();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name, "merivane_session");
  EXPECT_EQ(cookies[0].value, first);
  EXPECT_EQ(cookies[0].hosts, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_GE(f.shell.window("main")->cookies_at_creation, 1u);

  // The setup page gets it for its settings request.
  auto answer = f.shell.call("setup", "dashboard_secret", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"secret", first}}));

  // A restart (a new access code) brings a new secret, planted again (once
  // more as the tabs come back from the reconnecting page).
  f.app->dashboard().restart_server();
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.cookies().size() >= 2; }, 20s));
  secrets = seen_secrets(f);
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_NE(secrets[1], first);
  for (size_t i = 1; i < f.shell.cookies().size(); ++i) EXPECT_EQ(f.shell.cookies()[i].value, secrets[1]);
  EXPECT_EQ(*f.shell.call("setup", "dashboard_secret", Json::object()), (Json{{"secret", secrets[1]}}));

  // Nothing the shell writes holds it.
  for (const auto& entry : fs::recursive_directory_iterator(f.data_dir)) {
    if (!entry.is_regular_file()) continue;
    std::string text = read_text(entry.path());
    EXPECT_EQ(text.find(first), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(secrets[1]), std::string::npos) << entry.path();
  }
  // Once the server is stopped there is no secret to hand out. The stop
  // waits for the server to end, so it is asked off the main thread, as the
  // backups ask it.
  std::thread([&] { f.app->dashboard().stop_server(); }).join();
  f.shell.pump();
  EXPECT_EQ(*f.shell.call("setup", "dashboard_secret", Json::object()), (Json{{"secret", nullptr}}));
  f.quit();
  ::testing::internal::GetCapturedStderr();
}

TEST(ServerSecret, AServerThatAnswersTheChallengeWronglyIsNotOurs) {
  AppFixture f;
  install_server(f, "wrong");
  ::testing::internal::CaptureStderr();
  normal_start(f);
  ASSERT_TRUE(f.shell.run_until([&] { return !f.events_text("server-error").empty(); }, 20s));
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(f.events_text("server-error")[0].find("is using port 9222, which Merivane's dashboard needs"), std::string::npos);
  EXPECT_FALSE(f.shell.has_window("main"));
  f.quit();
}

TEST(ServerSecret, ABackEndWithoutTheChallengeIsJudgedByItsProcess) {
  AppFixture f;
  install_server(f, "none");
  ::testing::internal::CaptureStderr();
  normal_start(f);
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main"); }, 20s));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(f.events_text("server-error").empty());
  EXPECT_EQ(challenge_server(kServerPort, seen_secrets(f).at(0)), ServerIdentity::Unsupported);
  f.quit();
}

TEST(ServerLog, AChattyServerKeepsServerLogUnderItsCap) {
  AppFixture f;
  install_server(f, "chatty");
  // What an earlier run left: far more than a start reads.
  {
    std::ofstream old(f.data_dir / "server.log");
    for (int i = 0; i < 200000; ++i) old << "old line " << i << "\n";
    old << "the old run's last line\n";
  }
  ::testing::internal::CaptureStderr();
  normal_start(f);
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main"); }, 30s));
  auto log = f.data_dir / "server.log";
  ASSERT_TRUE(f.shell.run_until([&] { return read_text(log).find("serving with a secret") != std::string::npos; },
                                20s));
  ::testing::internal::GetCapturedStderr();
  EXPECT_LE(fs::file_size(log), kServerLogCap);
  ASSERT_TRUE(fs::exists(f.data_dir / "server.log.1"));
  EXPECT_LE(fs::file_size(f.data_dir / "server.log.1"), kServerLogCap);
  // The newest output is kept, in order.
  std::string all = read_text(f.data_dir / "server.log.1") + read_text(log);
  auto last = all.find("the last line of the flood");
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(all.find("0049999 "), last);
  f.quit();
}

TEST(ServerLog, AStartTrimsAnOldLogFromItsTail) {
  testing::TempDir tmp;
  {
    std::ofstream old(tmp.path() / "server.log");
    for (int i = 0; i < 400000; ++i) old << "old line " << i << "\n";
  }
  start_server_log(tmp.path());
  std::string text = read_text(tmp.path() / "server.log");
  EXPECT_LT(text.size(), 64u * 1024);
  EXPECT_NE(text.find("old line 399999\n--- "), std::string::npos);
  EXPECT_NE(text.find("server start\n"), std::string::npos);
  // Whole lines only: the first kept line is one the old run wrote in full.
  EXPECT_EQ(text.rfind("old line ", 0), 0u);
}

TEST(ServerLog, TheCopierDrainsAndEndsOnStopWhileAWorkerKeepsThePipe) {
  testing::TempDir tmp;
  SpawnOptions o;
  o.program = "/bin/sh";
  // The server prints, leaves a worker holding its output behind, and ends.
  o.args = {"-c", "head -c 3000000 /dev/zero | tr '\\0' 'y'; echo; echo done; sleep 30 & exit 0"};
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child);
  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::thread copier([&] {
    copy_server_output(server_pipes(*child), tmp.path(), stop.get_token(), 256 * 1024);
    ended = true;
  });
  // The worker keeps the pipe open, so the copier keeps reading...
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (read_text(tmp.path() / "server.log").find("done") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(child->wait());  // the writer was never held up on a full pipe
  EXPECT_LE(fs::file_size(tmp.path() / "server.log"), 256u * 1024);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ended);
  // ...until the application stops it.
  stop.request_stop();
  copier.join();
  EXPECT_TRUE(ended);
  ::kill(-child->pid(), SIGKILL);  // the worker left in the server's group
}

}  // namespace
}  // namespace merivane
