// The one way plugin scripts are run and checked, by both programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "extkeeper/pkg/common/plugin_info.h"
#include "pkg/util/process.h"

namespace vornik::extkeeper {

// Time limit of a script whose plugin gives 0.
inline constexpr std::chrono::seconds kDefaultPluginTimeout{60};
// Time limit of every check, whatever the plugin's own Timeout.
inline constexpr std::int64_t kCheckTimeoutSeconds = 3;

// Runs `script` (a full path) without arguments and waits for it. The child's
// whole environment is the process environment, then every key of the
// process-wide configuration store as KEY=value (key upper-cased), then `env`;
// where a name repeats the child sees only its last value. `timeout_seconds`
// of 0 means kDefaultPluginTimeout; a negative limit never starts the script
// and gives "context deadline exceeded". The combined stdout and stderr come
// back in every case, with the runner's error text on failure. Each run is
// logged once on the process-wide logger (fields "timeout", "env" with the
// configuration's secret keys masked, "script", "output"): "success" at info
// level, or the error's text at error level. Stateless and thread-safe.
util::ProcessResult PluginExec(const std::string& script, const std::optional<EnvTable>& env,
                               std::int64_t timeout_seconds);

// The outcome of one plugin check.
struct CheckData {
  std::string PluginName;
  bool Installed = false;   // the version directory exists
  std::string CheckResult;  // the check script's output; empty when none ran
  std::string CheckError;   // the error's text; empty on success or when none ran

  bool operator==(const CheckData&) const = default;
};

// Runs check.sh of the plugin's version directory (Name and Version) with the
// plugin's Env under a limit of kCheckTimeoutSeconds. A missing version
// directory or check script runs and logs nothing and is not a failure.
CheckData CheckPlugin(const PluginInfo& plugin);

}  // namespace vornik::extkeeper
