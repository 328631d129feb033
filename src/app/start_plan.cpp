#include "app/start_plan.h"

#include "backup/at_start.h"
#include "base/bundle_config.h"
#include "base/snapshots.h"
#include "setup/pipeline.h"

namespace merivane {

StartPlan decide_start(AppPaths paths, const StartFacts& facts) {
  StartPlan plan;
  plan.paths = std::move(paths);
  // Only the practice form's save writes setup_complete: an environment or
  // a config.yaml without it is an earlier first run stopped halfway, and
  // the setup page is still where it goes on.
  if (!facts.setup_complete)
    plan.kind = StartKind::FirstRun;
  else if (!facts.packages_current)
    plan.kind = StartKind::PackageRefresh;
  else
    plan.kind = StartKind::Normal;
  // A start that owes the practice a snapshot takes it first, with the
  // server not yet reading the data.
  plan.server_first = plan.kind == StartKind::Normal && !facts.snapshots_due;
  return plan;
}

StartFacts look_at_start(const AppPaths& paths, std::string_view version, std::time_t now) {
  StartFacts facts;
  facts.setup_complete = !setup_needed(paths.data_dir);
  facts.packages_current = !packages_outdated(paths.data_dir, paths.resource_dir);
  facts.snapshots_due = backup::start_snapshots_due(paths.data_dir, version, now).any();
  return facts;
}

StartPlan plan_start(AppPaths paths) {
  backup::finish_interrupted(paths.data_dir);
  StartFacts facts = look_at_start(paths, app_version(), std::time(nullptr));
  return decide_start(std::move(paths), facts);
}

}  // namespace merivane
