// Running a plugin's run script on request.
#pragma once

#include <string>

#include "pkg/util/process.h"

namespace vornik::extkeeper {

// Runs run.sh of the installed version of `name` (without updating it), or,
// when the plugin is not installed, installs it from the catalogue first and
// runs the new version's. The script's existence is not checked: a missing
// one gives the runner's start error. Returns the script's output and error;
// logs with stage "exec".
util::ProcessResult Exec(const std::string& osArch, const std::string& osType,
                         const std::string& name);

}  // namespace vornik::extkeeper
