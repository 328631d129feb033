#pragma once
// First-run setup: Python runtime, private environment, packages,
// configuration templates and databases, with progress for the setup page.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_paths.h"
#include "util/result.h"

namespace merivane {

class App;
class StartupGate;

// Runs the whole pipeline on the calling thread (the start-up worker).
void run_setup_pipeline(App& app, const AppPaths& paths, std::shared_ptr<StartupGate> gate);

// The transcription install step. This build has nothing to install.
void transcription_install_step(App& app, const std::filesystem::path& data_dir,
                                const std::filesystem::path& resource_dir);

}  // namespace merivane
