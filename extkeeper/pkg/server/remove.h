// Removing a plugin and pruning its old versions.
#pragma once

#include <string>

#include "pkg/util/status.h"

namespace vornik::extkeeper {

// Runs the newest version's remove.sh when there is one (a failure is only
// logged), then deletes the plugin's own directory and its store records.
// The lock file and the store are not consulted to decide: a missing
// directory gives "plugin <name> not installed". Logs with stage "remove".
util::Status Remove(const std::string& name);

// Keeps the two newest version directories of the plugin (by version order)
// and deletes the others; deletion errors are skipped. Fails only when the
// plugin's directory cannot be listed.
util::Status removeHistory(const std::string& name);

// Deletes one version directory with everything in it.
util::Status remove(const std::string& name, const std::string& version);

}  // namespace vornik::extkeeper
