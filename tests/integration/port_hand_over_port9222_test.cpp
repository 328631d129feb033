// While the server restarts (a new key, a backup put back, Try again), the
// port stays the application's and no tab shows or loads a page of it:
//  - with a back end that takes the listening socket, the shell holds
//    127.0.0.1:9222 through the restart, so another program cannot bind it;
//  - every tab, and one made meanwhile, shows the reconnecting page, and a
//    click to a dashboard page waits instead of reaching the port;
//  - once the new server proved it is ours, each tab loads its route again;
//  - a back end that binds by itself gets the port free and works as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "dashboard/dashboard.h"
#include "dashboard/supervisor.h"
#include "platform/process.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;

const std::string kWorkshop = "http://127.0.0.1:9222/workshop";
const std::string kClients = "http://127.0.0.1:9222/clients";
const std::string kTwoTabs = R"({"focused":1,"routes":["/workshop","/clients"]})";

// Takes the socket when the claim is its own, binds otherwise; answers the
// identity challenge and any page. With control/hold it waits for
// control/serve_now before it serves, so a test can look into the gap.
constexpr const char* kServer = R"PY(
import hashlib, hmac, os, socket, sys, time
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qs, urlsplit
C = sys.argv[1]
while os.path.exists(C + "/hold") and not os.path.exists(C + "/serve_now"):
    time.sleep(0.05)
secret = os.environ.get("MERIVANE_SERVER_SECRET", "")
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        u = urlsplit(self.path)
        if u.path == "/.well-known/merivane-identity":
            body = hmac.new(secret.encode(), parse_qs(u.query)["nonce"][0].encode(), hashlib.sha256).hexdigest()
        else:
            body = "a page"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body.encode())
    def log_message(self, *a):
        pass
handed = os.environ.get("LISTEN_PID") == str(os.getpid()) and os.environ.get("LISTEN_FDS") == "1"
with open(C + "/handed", "a") as f:
    f.write("yes\n" if handed else "no\n")
if handed:
    s = HTTPServer(("127.0.0.1", 9222), H, bind_and_activate=False)
    s.socket.close()
    s.socket = socket.socket(fileno=3)
else:
    s = HTTPServer(("127.0.0.1", 9222), H)
s.serve_forever()
)PY";

std::string in_place(AppFixture& f, const std::string& label) {
  auto w = f.shell.window(label);
  return w ? w->in_place_html : std::string();
}

bool reconnecting(AppFixture& f, const std::string& label) {
  return in_place(f, label).find("Reconnecting to your practice") != std::string::npos;
}

// Another program's try at the port: "bound", or the errno of the refusal.
std::string foreign_bind() {
  SpawnOptions o;
  o.program = "/usr/bin/python3";
  o.args = {"-c",
            "import socket\n"
            "s = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "try:\n"
            "    s.bind(('127.0.0.1', 9222)); s.listen(8); print('bound')\n"
            "except OSError as e:\n"
            "    print(e.errno)\n"};
  auto r = run_captured(o, 10s);
  if (!r || !r->status) return "did not run";
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(PortHandOver, DuringARestartThePortStaysOursAndEveryTabWaitsOnTheReconnectingPage) {
  struct Case {
    const char* name;
    bool declared;  // the back end says it takes the socket
  };
  for (const Case& c : {Case{"a back end that takes the socket", true}, Case{"one that binds by itself", false}}) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    testing::write_text(f.control / "server.py", kServer);
    f.set_mode("server_mode", "script");
    if (c.declared) testing::write_text(f.resource_dir / kTakesListeningSocket, "");
    f.mark_setup_complete();
    testing::write_text(f.data_dir / "last_route", kTwoTabs);
    ::testing::internal::CaptureStderr();
    Timings t = f.recording_timings(100);
    t.server_deadline = 30s;
    f.make_app(std::move(t));
    f.start();
    ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main") && f.shell.has_window("main-1"); }, 20s));
    ASSERT_TRUE(f.shell.run_until([&] { return f.shell.window("main-1")->current_url == kClients; }, 20s));

    // The new server takes its time, as one migrating its data does.
    std::map<std::string, int> loads;
    for (const char* label : {"main", "main-1"}) loads[label] = f.shell.window(label)->address_loads;
    testing::write_text(f.control / "hold", "");
    f.app->dashboard().restart_server();
    ASSERT_TRUE(f.shell.run_until([&] { return reconnecting(f, "main") && reconnecting(f, "main-1"); }, 20s));
    ASSERT_TRUE(f.shell.run_until([&] { return f.server_pids().size() == 2; }, 20s));
    // The gap: the old server is gone, the new one does not serve yet.
    if (c.declared) {
      EXPECT_EQ(foreign_bind(), "98") << "another program took the port while the server restarted";
    }
    EXPECT_FALSE(f.shell.navigate("main", kClients, NavigationCause::LinkClick));
    EXPECT_FALSE(f.shell.navigate("main-1", kWorkshop, NavigationCause::Other));
    f.app->dashboard().new_tab();
    ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main-2"); }, 5s));
    EXPECT_TRUE(reconnecting(f, "main-2"));
    f.shell.run_until([] { return false; }, 300ms);
    for (const char* label : {"main", "main-1", "main-2"}) {
      EXPECT_TRUE(reconnecting(f, label)) << label;
      EXPECT_EQ(f.shell.window(label)->address_loads, loads[label])
          << label << ": no page of the port was asked for during the gap";
    }

    testing::write_text(f.control / "serve_now", "");
    ASSERT_TRUE(f.shell.run_until([&] {
      return in_place(f, "main").empty() && in_place(f, "main-1").empty() && in_place(f, "main-2").empty();
    }, 20s));
    EXPECT_EQ(f.shell.window("main")->current_url, kWorkshop);
    EXPECT_EQ(f.shell.window("main-1")->current_url, kClients);
    EXPECT_TRUE(f.shell.navigate("main", kClients, NavigationCause::LinkClick)) << "the dashboard is back";
    // Service workers are taken out before each server's cookie, so before
    // any tab asks the new server for a page.
    auto removals = f.shell.service_worker_removals();
    EXPECT_TRUE(std::find(removals.begin(), removals.end(), 0u) != removals.end()) << "at the first start";
    EXPECT_TRUE(std::find(removals.begin(), removals.end(), 1u) != removals.end()) << "at the restart";
    EXPECT_EQ(testing::read_text(f.control / "handed"), c.declared ? "yes\nyes\n" : "no\nno\n");
    EXPECT_TRUE(f.events_text("server-error").empty()) << f.events_text("server-error").front();
    f.quit();
    ::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace merivane
