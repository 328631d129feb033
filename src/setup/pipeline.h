#pragma once
// First-run setup: Python runtime, private environment, packages,
// configuration templates and databases, with progress for the setup page.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/services.h"
#include "base/timings.h"
#include "base/app_paths.h"
#include "util/result.h"

namespace merivane {

// What a setup run uses: the owned threads' pauses and stop (a quit kills
// the step's child and ends the run), the waits between attempts, and where
// its progress goes (the page's "setup-progress" events; any thread).
struct SetupRunner {
  OwnedThreads& threads;
  const Timings& timings;
  std::function<void(const Json&)> progress;
};

// The Python version every environment is built with.
inline constexpr const char* kPythonVersion = "3.12";

// Runs the whole pipeline on the calling thread (the start-up worker), first
// waiting for the setup page when `gate` is given. The failure's text is the
// one the page shows ("setup-error"); the caller reports it.
Status run_setup_pipeline(const SetupRunner& run, const AppPaths& paths, std::shared_ptr<StartupGate> gate);

// What an environment is built from, as recorded beside it: the Python
// version and the SHA-256 of the bundled requirements.txt. Nothing when the
// file cannot be read (there is then nothing to follow).
std::optional<std::string> environment_source(const std::filesystem::path& resource_dir);
// The record's file in the data directory.
std::filesystem::path environment_record(const std::filesystem::path& data_dir);
// The environment was built from another requirements.txt or Python version
// than the bundled ones (or its record is missing): its packages must be
// installed again before the server starts. One small read and a hash.
bool packages_outdated(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir);

// Installs the bundled packages into a new environment beside the one in use
// and puts it in its place only when every step succeeded, with progress for
// the setup page. A failure (its text for "setup-error", as above) leaves
// the environment in use untouched.
Status refresh_packages(const SetupRunner& run, const AppPaths& paths);

// What an interrupted refresh left beside the environment: a half-built
// environment is removed, and an environment moved aside but not replaced
// is put back.
void clean_environment_leftovers(const std::filesystem::path& data_dir);


}  // namespace merivane
