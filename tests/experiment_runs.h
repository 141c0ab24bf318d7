// Runs of scripts/experiment.sh as the docs print them, for the tests of
// the samples and of the script itself.
#pragma once

#include <string>

#include "harness.h"

// The status the script ends with where an experiment cannot run here (no
// namespace, or ptrace refused), having said why.
static const int experiment_cannot_run = 77;

// A command as the docs print it ("scripts/experiment.sh drain"), run by sh
// from the project's folder, so that the script starts by its own first
// line and run bit; on this build's programs (BUILD_DIR), unless the
// caller names a build folder of its own in opt.env.
harness::child run_as_printed(const std::string &command, harness::spawn_options opt = {});
// Removes the folders that the run's standard error names as its own.
void remove_run_folders(const std::string &err);
