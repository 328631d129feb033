#include "support/app_fixture.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "setup/pipeline.h"

namespace merivane::testing {

AppFixture::AppFixture() {
  data_dir = tmp / "data dir";  // spaces must survive every child's arguments
  resource_dir = tmp / "resources";
  control = tmp / "control";
  uv_path = tmp / "bin" / "uv";
  fs::create_directories(control);
  write_text(resource_dir / "requirements.txt", "# nothing\n");
  write_text(resource_dir / "config.example.yaml", "practitioner:\n  name: \"\"\n");
  write_text(resource_dir / ".env.example", "MERIVANE_TOKEN=\n");
  write_text(resource_dir / "scripts" / "first_run_setup.py", "# run by the fake interpreter\n");
  write_text(resource_dir / "src" / "combined_dashboard.py", "# run by the fake interpreter\n");
  install_fake_uv();
  install_fake_python();
}

AppFixture::~AppFixture() {
  if (app) {
    // Quitting asks every background thread to stop: their pauses and waits
    // end at once, so a thread still running a moment later is a fault.
    if (!shell.exit_code()) quit();
    auto running = app->join_threads(std::chrono::seconds(10));
    EXPECT_TRUE(running.empty()) << "still running after the quit: " << ::testing::PrintToString(running);
    app.reset();  // waits for them all the same, since they use the App
  }
  // Last: a thread may be starting a child, which reads the environment.
  if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
}

void AppFixture::make_app(Timings timings, std::vector<std::string> launch_args,
                          std::shared_ptr<ServerSlot> server) {
  AppOptions o;
  if (server) o.server = std::move(server);
  o.timings = std::move(timings);
  o.launch_args = std::move(launch_args);
  o.lock_sources = lock_sources;
  o.lock_clock = [this] { return lock_time; };
  o.end_server_family = end_server_family;
  app = std::make_unique<App>(shell, decided_start(), std::move(o));
  app->install();
}

StartPlan AppFixture::decided_start() {
  auto paths = resolve_app_paths({data_dir, resource_dir, uv_path});
  EXPECT_TRUE(paths) << paths.error().text;
  return plan_start(paths ? std::move(*paths) : AppPaths{data_dir, resource_dir, uv_path});
}

void AppFixture::start() {
  auto st = shell.start();
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_TRUE(shell.page_signals_ready("setup"));
}

void AppFixture::run_first_launch(bool page_ready) {
  start();
  if (page_ready) {
    ASSERT_TRUE(shell.call("setup", "ui_ready", Json::object()));
  }
  ASSERT_TRUE(wait_worker(std::chrono::seconds(60)));
}

bool AppFixture::wait_worker(milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto running = app->join_threads(milliseconds(0));
    if (std::ranges::find(running, std::string("the start-up worker")) == running.end()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::vector<std::string> AppFixture::events_text(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& e : shell.events_named(name)) out.push_back(e.payload.get<std::string>());
  return out;
}

void AppFixture::quit() {
  shell.request_exit(0);
  shell.run_until([&] { return shell.exit_code().has_value(); });
  // The server worker ends the server's family as it ends, off the loop; the
  // App's end waits for it, as here.
  (void)app->join_threads(std::chrono::seconds(10));
}

Timings AppFixture::recording_timings(int sleep_divisor) {
  // The product's own gaps, so tests can check them, with short waits where
  // the product waits on a clock or a channel instead of sleeping.
  Timings t;
  t.startup_gate_wait = std::chrono::seconds(5);
  t.server_deadline = std::chrono::seconds(3);
  // A busy machine may take a second to start the fake server; the window
  // shown meanwhile comes only in the tests that ask for it.
  t.opening_window_after = std::chrono::hours(1);
  t.pause_length = [this, sleep_divisor](milliseconds d) {
    std::lock_guard lock(sleeps_mu_);
    sleeps_.push_back(d);
    return d / sleep_divisor;
  };
  return t;
}

std::vector<milliseconds> AppFixture::sleeps() const {
  std::lock_guard lock(sleeps_mu_);
  return sleeps_;
}

void AppFixture::install_fake_uv() {
  write_script(uv_path, "#!/bin/sh\n"
                        "C='" + control.string() + "'\n"
                        "echo \"$(date +%s%3N) $*\" >> \"$C/uv.log\"\n"
                        "status=$(cat \"$C/uv_exit_$1\" 2>/dev/null || echo 0)\n"
                        "if [ \"$status\" = 0 ] && [ \"$1\" = venv ]; then\n"
                        "  mkdir -p \"$3/bin\" && cp \"$C/python\" \"$3/bin/python\"\n"
                        "fi\n"
                        "exit $status\n");
}

void AppFixture::install_fake_python() {
  write_script(control / "python",
               "#!/bin/sh\n"
               "C='" + control.string() + "'\n"
               "case \"$1\" in\n"
               "*first_run_setup.py)\n"
               "  echo \"$@|$TESSARY_DATA|$PYTHONPYCACHEPREFIX|$(pwd)\" > \"$C/db.args\"\n"
               "  mode=$(cat \"$C/db_mode\" 2>/dev/null || echo 0)\n"
               "  [ \"$mode\" = kill ] && kill -9 $$\n"
               "  exit $mode ;;\n"
               "*combined_dashboard.py)\n"
               "  echo $$ >> \"$C/server.pids\"\n"
               "  echo \"$2|$TESSARY_CONFIG|$TESSARY_ENV|$TESSARY_DATA|$PYTHONPYCACHEPREFIX|$(pwd)\" > \"$C/server.args\"\n"
               "  mode=$(cat \"$C/server_mode\" 2>/dev/null || echo serve)\n"
               "  delay=$(cat \"$C/server_delay\" 2>/dev/null || echo 0)\n"
               "  [ \"$mode\" = crash ] && exit 3\n"
               "  [ \"$mode\" = hang ] && exec sleep 600\n"
               "  [ \"$mode\" = script ] && exec /usr/bin/python3 \"$C/server.py\" \"$C\"\n"
               "  if [ \"$mode\" = late ]; then while [ ! -e \"$C/serve_now\" ]; do sleep 0.05; done; fi\n"
               "  exec /usr/bin/python3 -c 'import socket,sys,time\n"
               "time.sleep(float(sys.argv[1]))\n"
               "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
               "s.bind((\"127.0.0.1\", 9222)); s.listen(64)\n"
               "while True: s.accept()[0].close()' \"$delay\" ;;\n"
               "esac\n"
               "exit 64\n");
  // The normal-start tests need the interpreter without running setup.
  fs::create_directories(data_dir / "venv" / "bin");
  fs::copy_file(control / "python", data_dir / "venv" / "bin" / "python", fs::copy_options::overwrite_existing);
}

void AppFixture::set_mode(const std::string& file, const std::string& value) { write_text(control / file, value); }

static std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> AppFixture::uv_calls() const {
  std::vector<std::string> out;
  for (auto& line : read_lines(control / "uv.log")) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

std::vector<pid_t> AppFixture::server_pids() const {
  std::vector<pid_t> out;
  for (auto& line : read_lines(control / "server.pids")) out.push_back(std::stoi(line));
  return out;
}

fs::path AppFixture::capture_notifications() {
  fs::path log = control / "notifications";
  write_text(log, "");
  // One line per notification: the title, the text, then each button's id
  // and label, every piece followed by "|".
  shell.on_notification([log](const Notification& n) {
    std::string line = n.title + "|" + n.text + "|";
    for (const auto& a : n.actions) line += a.id + "|" + a.label + "|";
    write_text(log, read_text(log) + line + "\n");
  });
  return log;
}

void AppFixture::mark_setup_complete() {
  write_text(data_dir / "setup_complete", "1");
  // The environment follows the bundled packages, as setup leaves it.
  write_text(environment_record(data_dir), *environment_source(resource_dir));
}

std::vector<int> AppFixture::progress_percents() const {
  std::vector<int> out;
  for (const auto& e : shell.events_named("setup-progress")) out.push_back(e.payload["percent"].get<int>());
  return out;
}

bool process_alive(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace merivane::testing
