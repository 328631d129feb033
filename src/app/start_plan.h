#pragma once
// What this start is, decided once in the entry point before the toolkit or
// any window: a first run, a package refresh or a normal start, with the
// directories every part is then given as they stand.
#include <ctime>
#include <string_view>

#include "base/app_paths.h"

namespace merivane {

enum class StartKind {
  // `setup_complete` is missing: the setup window runs the first-run
  // pipeline and the practice form. The data directory exists (it was just
  // made); what is in it may be half of an earlier setup.
  FirstRun,
  // Set up, but the environment was built from other packages than the
  // bundled ones: they are installed before the server starts.
  PackageRefresh,
  // Set up and the environment follows the bundle.
  Normal,
};

// What lies on disk that the start is decided from, read once.
struct StartFacts {
  // `setup_complete` is in the data directory.
  bool setup_complete = false;
  // The environment's record names the bundled requirements and Python.
  bool packages_current = false;
  // A snapshot is owed before the server may read the data.
  bool snapshots_due = false;
};

struct StartPlan {
  AppPaths paths;
  StartKind kind = StartKind::FirstRun;
  // A normal start that owes nothing before its server: the entry point
  // starts the server before the toolkit.
  bool server_first = false;
};

// The start the facts call for. No I/O.
[[nodiscard]] StartPlan decide_start(AppPaths paths, const StartFacts& facts);

// Reads the facts for `paths` at `now` for this `version`. A few small
// reads and a hash; no writes.
[[nodiscard]] StartFacts look_at_start(const AppPaths& paths, std::string_view version, std::time_t now);

// The start for `paths` (resolved, the data directory made): what a killed
// put-back or snapshot left is finished or undone first, so that the facts
// are read from whole data. Call before any server or window.
[[nodiscard]] StartPlan plan_start(AppPaths paths);

}  // namespace merivane
