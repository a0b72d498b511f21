// Updating a plugin to the catalogue's version.
#pragma once

#include <string>

#include "pkg/util/status.h"

namespace vornik::extkeeper {

// Install(osArch, osType, name), then the update.sh of the catalogue record's
// version when it exists (with the record's Env and Timeout), whether that
// version was just installed, only refreshed, or is older than the installed
// one but still present. Errors are Install's or the script's; logs with stage
// "update".
util::Status Update(const std::string& osArch, const std::string& osType, const std::string& name);

}  // namespace vornik::extkeeper
