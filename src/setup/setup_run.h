#pragma once
// A setup run as the setup page sees it: the first-run pipeline or the
// package refresh a normal start owes, its failure shown on the setup-failed
// screen, and "Try again" there, which runs it once more.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/app_paths.h"
#include "base/commands.h"
#include "base/services.h"
#include "base/timings.h"
#include "setup/pipeline.h"
#include "util/result.h"

namespace merivane {

// What a setup run is given besides its paths.
struct SetupRunServices {
  // Its threads, waits and progress events.
  SetupRunner runner;
  // Where a failure's text goes ("setup-error").
  SetupWindow& window;
  // The normal start's server once the environment is ready (with any step
  // it owes first); with `window_soon`, a server slow to answer gets the
  // opening window. Called on the run's thread.
  std::function<void(const AppPaths& paths, bool window_soon)> start_server;
};

class SetupRun {
 public:
  enum class State { None, Running, Failed };
  using Pipeline = std::function<Status(const SetupRunner&, const AppPaths&, std::shared_ptr<StartupGate>)>;
  using Refresh = std::function<Status(const SetupRunner&, const AppPaths&)>;

  // `pipeline` and `refresh` are the real steps unless a test replaces them.
  explicit SetupRun(SetupRunServices services, Pipeline pipeline = run_setup_pipeline,
                    Refresh refresh = refresh_packages);
  SetupRun(const SetupRun&) = delete;
  SetupRun& operator=(const SetupRun&) = delete;

  // First-run setup on the calling thread (the start-up worker), once the
  // setup page listens or `gate`'s wait is over. A failure goes to the page.
  void first_setup(const AppPaths& paths, std::shared_ptr<StartupGate> gate);
  // The package refresh a normal start owes, on the calling thread. True
  // when it succeeded and the server may start; a failure goes to the page
  // and the server waits for "Try again".
  bool refresh(const AppPaths& paths);

  // "Try again" on the setup-failed screen: first-run setup again from its
  // first step while the practice form is not saved, else the package
  // refresh and then the server, on an owned thread. Does nothing (false)
  // unless the last run failed and no run is going on. Main thread.
  bool retry();

  State state() const { return state_; }

 private:
  // The end of a run: true on success. A failure goes to the page, whose
  // "Try again" may then run it again; a run ended by a quit tells nobody.
  bool finish(const Status& result);
  AppPaths paths() const;

  SetupRunServices services_;
  Pipeline pipeline_;
  Refresh refresh_;
  mutable std::mutex paths_mu_;
  AppPaths paths_;  // of the last run, for "Try again"
  std::atomic<State> state_{State::None};
};

// The setup-failed screen's "Try again" (`retry_setup`): true when a run
// started.
void register_setup_run_commands(Commands& commands, SetupRun& run);

}  // namespace merivane
