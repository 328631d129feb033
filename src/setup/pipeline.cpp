#include "setup/pipeline.h"

#include <fcntl.h>
#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "platform/files.h"
#include "platform/process.h"
#include "setup/config_writer.h"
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
Result<ExitStatus> run_step(const SetupRunner& run, const SpawnOptions& o) {
  auto child = spawn(o);
  if (!child) return fail(child.error());
  auto ended = wait_child(*child, run.threads.stop_token());
  if (!ended) return fail(kStopped);
  return *ended;
}

Status run_uv_once(const SetupRunner& run, const AppPaths& paths, const std::vector<std::string>& args) {
  SpawnOptions o;
  o.program = paths.uv_path.string();
  o.args = args;
  o.cwd = paths.data_dir;
  auto st = run_step(run, o);
  if (run.threads.stopping()) return fail(kStopped);
  if (!st) return fail("Failed to run uv: ", st.error());
  if (!st->success()) return fail("uv " + joined(args) + " failed (exit " + st->option_code() + ")");
  return {};
}

// Steps that need the network get three attempts, 3 s and then 6 s apart.
Status run_uv_with_retries(const SetupRunner& run, const AppPaths& paths, const std::vector<std::string>& args) {
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1 && !run.threads.pause(run.timings.uv_retry_step * (attempt - 1))) return fail(kStopped);
    auto st = run_uv_once(run, paths, args);
    if (st) return {};
    if (run.threads.stopping()) return st;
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

Status init_databases(const SetupRunner& run, const AppPaths& paths) {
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
  auto st = run_step(run, o);
  if (run.threads.stopping()) return fail(kStopped);
  if (!st) return fail("Failed to run first_run_setup.py --init-db: ", st.error());
  if (!st->success()) return fail("DB init failed (exit " + st->option_code() + ")");
  return {};
}

// `updating`: the packages of a finished install are being renewed, so the
// page speaks of an update rather than of a first setup.
void progress(const SetupRunner& run, const char* step, int percent, bool updating = false) {
  Json payload = Json::object();
  payload["step"] = step;
  payload["percent"] = percent;
  if (updating) payload["updating"] = true;
  if (run.progress) run.progress(payload);
}

fs::path requirements(const fs::path& resource_dir) { return resource_dir / "requirements.txt"; }

// Step 2; --clear replaces whatever an earlier, interrupted run left there.
Status create_environment(const SetupRunner& run, const AppPaths& paths, const fs::path& env) {
  return run_uv_once(run, paths, {"venv", "--clear", env.string(), "--python", kPythonVersion});
}

// Step 3, into the environment at `env`.
Status install_packages(const SetupRunner& run, const AppPaths& paths, const fs::path& env) {
  return run_uv_with_retries(run, paths,
                             {"pip", "install", "--python", (env / "bin" / "python").string(), "-r",
                              requirements(paths.resource_dir).string()});
}

// Called once the environment holds the bundled packages. A record that
// cannot be written only costs one more package install at the next start.
void record_environment_source(const AppPaths& paths) {
  auto source = environment_source(paths.resource_dir);
  if (!source) return;
  if (auto st = atomic_write(environment_record(paths.data_dir), *source); !st)
    shell_diag("could not record what the environment was built from: " + st.error().text);
}

// Where a refresh builds the new environment, and where the fallback switch
// parks the previous one for a moment.
fs::path staged_environment(const fs::path& data_dir) { return data_dir / "venv.new"; }
fs::path displaced_environment(const fs::path& data_dir) { return data_dir / "venv.old"; }

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) shell_diag("could not remove " + p.string() + ": " + ec.message());
}

// Puts the staged environment where the server looks for it. The exchange
// is one step, so the server's interpreter is at every moment either the
// previous environment's or the new one's; afterwards the staged path holds
// the previous environment. Where the file system cannot exchange, the
// previous one is moved aside first (an interruption between the two moves
// is undone by clean_environment_leftovers).
Status switch_environment(const fs::path& data_dir) {
  fs::path env = data_dir / "venv", staged = staged_environment(data_dir);
  int err = exchange_paths(staged, env);
  if (err == 0) return {};
  if (err == ENOENT && !exists_no_follow(env)) {
    if (::rename(staged.c_str(), env.c_str()) == 0) return {};
    err = errno;
  } else if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    fs::path old = displaced_environment(data_dir);
    if (::rename(env.c_str(), old.c_str()) != 0) {
      err = errno;
    } else if (::rename(staged.c_str(), env.c_str()) == 0) {
      return {};
    } else {
      err = errno;
      (void)::rename(old.c_str(), env.c_str());
    }
  }
  return fail("Could not put the updated environment in place: ", Error(errno_text(err), err));
}

Status refresh_steps(const SetupRunner& run, const AppPaths& paths) {
  constexpr const char* kUpdating = "Updating the practice software…";
  fs::path staged = staged_environment(paths.data_dir);
  clean_environment_leftovers(paths.data_dir);
  progress(run, kUpdating, 20, true);
  if (auto st = create_environment(run, paths, staged); !st) return st;
  progress(run, kUpdating, 50, true);
  if (auto st = install_packages(run, paths, staged); !st) return st;
  if (auto st = switch_environment(paths.data_dir); !st) return st;
  record_environment_source(paths);
  // The previous environment, now at the staged path or parked aside.
  remove_tree(staged);
  remove_tree(displaced_environment(paths.data_dir));
  progress(run, kUpdating, 95, true);
  return {};
}

Status pipeline_steps(const SetupRunner& run, const AppPaths& paths) {
  progress(run, "Installing Python…", 10);
  if (auto st = run_uv_with_retries(run, paths, {"python", "install", kPythonVersion}); !st) return st;

  progress(run, "Creating virtual environment…", 30);
  if (auto st = create_environment(run, paths, paths.data_dir / "venv"); !st) return st;

  progress(run, "Installing packages (this takes a minute)…", 50);
  if (auto st = install_packages(run, paths, paths.data_dir / "venv"); !st) return st;
  record_environment_source(paths);

  progress(run, "Preparing configuration…", 70);
  copy_if_missing(paths.resource_dir / "config.example.yaml", paths.data_dir / "config.yaml");
  copy_if_missing(paths.resource_dir / ".env.example", paths.data_dir / ".env");
  seed_baked_token(paths.data_dir);

  progress(run, "Setting up databases…", 85);
  if (auto st = init_databases(run, paths); !st) return st;

  progress(run, "Almost ready…", 95);
  progress(run, "Tell us about your practice.", 100);
  return {};
}

}  // namespace

Status run_setup_pipeline(const SetupRunner& run, const AppPaths& paths, std::shared_ptr<StartupGate> gate) {
  // Progress must not be broadcast before the page listens; a page that
  // never says it is ready delays setup by the wait's limit only.
  if (gate) {
    (void)gate->wait(run.timings.startup_gate_wait, run.threads.stop_token());
    gate->close();
  }
  if (run.threads.stopping()) return fail(kStopped);
  return pipeline_steps(run, paths);
}

std::optional<std::string> environment_source(const fs::path& resource_dir) {
  auto text = read_file(requirements(resource_dir));
  if (!text || sodium_init() < 0) return std::nullopt;
  std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(text->data()), text->size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
  return std::string("python ") + kPythonVersion + "\nrequirements.txt sha256 " + hex.data() + "\n";
}

fs::path environment_record(const fs::path& data_dir) { return data_dir / "venv_built_from"; }

bool packages_outdated(const fs::path& data_dir, const fs::path& resource_dir) {
  auto source = environment_source(resource_dir);
  if (!source) return false;  // nothing bundled to follow: the environment stays as it is
  auto recorded = read_file_or_empty(environment_record(data_dir));
  return !recorded || *recorded != *source;
}


Status refresh_packages(const SetupRunner& run, const AppPaths& paths) { return refresh_steps(run, paths); }

void clean_environment_leftovers(const fs::path& data_dir) {
  fs::path env = data_dir / "venv", staged = staged_environment(data_dir), old = displaced_environment(data_dir);
  // A switch stopped between its two moves: the previous environment goes
  // back, and its record still says a refresh is due.
  if (exists_no_follow(old) && !exists_no_follow(env) && ::rename(old.c_str(), env.c_str()) != 0)
    shell_diag("could not put the environment back in place: " + errno_text(errno));
  if (exists_no_follow(staged)) remove_tree(staged);
  if (exists_no_follow(old)) remove_tree(old);
}

}  // namespace merivane
