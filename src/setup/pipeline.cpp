#include "setup/pipeline.h"

#include "platform/process.h"
#include "setup/config_writer.h"
#include "shell/app.h"
#include "util/fs.h"
#include "util/log.h"

namespace merivane {

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// The text every step fails with when the application quits under it; the
// page is gone by then, so nobody reads it.
constexpr const char* kStopped = "setup stopped: the application is quitting";

// Runs a step's child to its end, or kills it when the application quits.
Result<ExitStatus> run_step(App& app, const SpawnOptions& o) {
  auto child = spawn(o);
  if (!child) return fail(child.error());
  auto ended = wait_child(*child, app.stop_token());
  if (!ended) return fail(kStopped);
  return *ended;
}

Status run_uv_once(App& app, const AppPaths& paths, const std::vector<std::string>& args) {
  SpawnOptions o;
  o.program = paths.uv_path.string();
  o.args = args;
  o.cwd = paths.data_dir;
  auto st = run_step(app, o);
  if (app.stopping()) return fail(kStopped);
  if (!st) return fail("Failed to run uv: ", st.error());
  if (!st->success()) return fail("uv " + joined(args) + " failed (exit " + st->option_code() + ")");
  return {};
}

// Steps that need the network get three attempts, 3 s and then 6 s apart.
Status run_uv_with_retries(App& app, const AppPaths& paths, const std::vector<std::string>& args) {
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1 && !app.pause(app.timings().uv_retry_step * (attempt - 1))) return fail(kStopped);
    auto st = run_uv_once(app, paths, args);
    if (st) return {};
    if (app.stopping()) return st;
    last = st.error().text;
    shell_diag("uv " + joined(args) + " failed (attempt " + std::to_string(attempt) + "/3): " + last);
  }
  return fail(last + " — after 3 attempts. Check your internet connection and try again.");
}

void copy_if_missing(const fs::path& from, const fs::path& to) {
  if (file_exists(to)) return;
  auto text = read_file(from);
  if (!text) return;  // a missing template leaves the file uncreated
  // The secrets file is private from the moment it exists.
  FileMode mode = to.filename() == ".env" ? FileMode::Private : FileMode::Normal;
  (void)atomic_write(to, *text, mode);
}

Status init_databases(App& app, const AppPaths& paths) {
  fs::path script = paths.resource_dir / "scripts" / "first_run_setup.py";
  if (!file_exists(script)) {
    shell_diag("first_run_setup.py not found at " + script.string() + " — skipping DB init");
    return {};
  }
  SpawnOptions o;
  o.program = venv_python(paths.data_dir).string();
  o.args = {script.string(), "--init-db", "--data-dir", paths.data_dir.string()};
  o.cwd = paths.resource_dir;
  o.env = {{"TESSARY_DATA", paths.data_dir.string()},
           {"PYTHONPYCACHEPREFIX", (paths.data_dir / "pycache").string()}};
  auto st = run_step(app, o);
  if (app.stopping()) return fail(kStopped);
  if (!st) return fail("Failed to run first_run_setup.py --init-db: ", st.error());
  if (!st->success()) return fail("DB init failed (exit " + st->option_code() + ")");
  return {};
}

void progress(App& app, const char* step, int percent) {
  Json payload = Json::object();
  payload["step"] = step;
  payload["percent"] = percent;
  app.shell().emit("setup-progress", payload);
}

Status pipeline_steps(App& app, const AppPaths& paths) {
  progress(app, "Installing Python…", 10);
  if (auto st = run_uv_with_retries(app, paths, {"python", "install", "3.12"}); !st) return st;

  progress(app, "Creating virtual environment…", 30);
  if (auto st = run_uv_once(app, paths, {"venv", "--clear", (paths.data_dir / "venv").string(), "--python", "3.12"});
      !st)
    return st;

  progress(app, "Installing packages (this takes a minute)…", 50);
  if (auto st = run_uv_with_retries(app, paths,
                                    {"pip", "install", "--python", venv_python(paths.data_dir).string(), "-r",
                                     (paths.resource_dir / "requirements.txt").string()});
      !st)
    return st;

  progress(app, "Preparing configuration…", 70);
  copy_if_missing(paths.resource_dir / "config.example.yaml", paths.data_dir / "config.yaml");
  copy_if_missing(paths.resource_dir / ".env.example", paths.data_dir / ".env");
  seed_baked_token(paths.data_dir);

  progress(app, "Setting up databases…", 85);
  if (auto st = init_databases(app, paths); !st) return st;

  progress(app, "Almost ready…", 95);
  progress(app, "Tell us about your practice.", 100);
  return {};
}

}  // namespace

void run_setup_pipeline(App& app, const AppPaths& paths, std::shared_ptr<StartupGate> gate) {
  // Progress must not be broadcast before the page listens; a page that
  // never says it is ready delays setup by the wait's limit only.
  (void)gate->wait(app.timings().startup_gate_wait, app.stop_token());
  gate->close();
  if (app.stopping()) return;
  if (auto st = pipeline_steps(app, paths); !st && !app.stopping())
    app.shell().emit("setup-error", Json(st.error().text));
}

void transcription_install_step(App&, const std::filesystem::path&, const std::filesystem::path&) {
  // Nothing to install in this build.
}

}  // namespace merivane
