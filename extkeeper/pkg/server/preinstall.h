// Installing every catalogue plugin marked for pre-installation.
#pragma once

#include <string>

#include "pkg/util/status.h"

namespace vornik::extkeeper {

// For each plugin the catalogue offers for osType/osArch, in its order: skips
// it unless its preinstall field is exactly "true" or when it is installed in
// any version (pre-installation never upgrades); otherwise takes its lock
// (held until the process ends), installs it, and runs its run.sh at once when
// it has no crontab. The first failure ends the call with that plugin's error;
// plugins installed before it stay. `name` is ignored. Logs with stage
// "preinstall".
util::Status PreInstall(const std::string& osArch, const std::string& osType,
                        const std::string& name);

}  // namespace vornik::extkeeper
