// Log texts of plugin records: a record as its field names and values in
// braces ({ID:x Name:y ... Env:map[a:b] ...}), a reference to one the same
// with "&" before it, a list in square brackets separated by spaces.
#pragma once

#include <string>
#include <vector>

#include "extkeeper/pkg/common/plugin_info.h"

namespace vornik::extkeeper {

std::string Describe(const PluginInfo& info);
std::string DescribeRef(const PluginInfo& info);
std::string Describe(const std::vector<PluginInfo>& list);

}  // namespace vornik::extkeeper
