// One pass of the plugin check loop.
#pragma once

#include <vector>

#include "extkeeper/pkg/common/plugin_info.h"
#include "pkg/worker/poll_types.h"

namespace vornik::worker {

// Runs every plugin's check script at once, each on a thread of its own, and
// returns their results in the order of `plugins`.
PluginPollResult CheckPass(const std::vector<extkeeper::PluginInfo>& plugins);

}  // namespace vornik::worker
