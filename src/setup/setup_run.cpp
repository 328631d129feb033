#include "setup/setup_run.h"

#include "util/log.h"

namespace merivane {

SetupRun::SetupRun(SetupRunServices services, Pipeline pipeline, Refresh refresh)
    : services_(std::move(services)), pipeline_(std::move(pipeline)), refresh_(std::move(refresh)) {}

AppPaths SetupRun::paths() const {
  std::lock_guard lock(paths_mu_);
  return paths_;
}

void SetupRun::first_setup(const AppPaths& paths, std::shared_ptr<StartupGate> gate) {
  {
    std::lock_guard lock(paths_mu_);
    paths_ = paths;
  }
  state_ = State::Running;
  finish(pipeline_(services_.runner, paths, std::move(gate)));
}

bool SetupRun::refresh(const AppPaths& paths) {
  {
    std::lock_guard lock(paths_mu_);
    paths_ = paths;
  }
  state_ = State::Running;
  return finish(refresh_(services_.runner, paths));
}

bool SetupRun::finish(const Status& result) {
  bool stopping = services_.runner.threads.stopping();
  if (result && !stopping) {
    state_ = State::None;
    return true;
  }
  // Failed first, so that a "Try again" pressed as soon as the page hears of
  // the failure is taken.
  state_ = State::Failed;
  if (!result && !stopping) services_.window.emit("setup-error", Json(result.error().text));
  return false;
}

bool SetupRun::retry() {
  auto expected = State::Failed;
  if (!state_.compare_exchange_strong(expected, State::Running)) return false;
  // A relaunch would do the same, but a second launch only raises this
  // window. Until the practice form is saved that is the whole setup again.
  auto st = services_.runner.threads.start_thread("the setup rerun", [this, paths = paths()](std::stop_token) {
    if (setup_needed(paths.data_dir))
      finish(pipeline_(services_.runner, paths, nullptr));
    else if (finish(refresh_(services_.runner, paths)))
      services_.start_server(paths, /*window_soon=*/false);
  });
  if (!st) {
    diag(st.error().text);
    state_ = State::Failed;
    return false;
  }
  return true;
}

void register_setup_run_commands(Commands& commands, SetupRun& run) {
  // A press while a run is going on changes nothing: the page shows that
  // run's progress.
  commands.add("retry_setup", {}, [&run](const CommandArgs&) -> Result<Json> { return Json(run.retry()); });
}

}  // namespace merivane
