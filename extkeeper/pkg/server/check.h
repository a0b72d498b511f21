// The check report of installed plugins.
#pragma once

#include <string>
#include <vector>

#include "extkeeper/pkg/server/exec.h"
#include "pkg/util/status.h"

namespace vornik::extkeeper {

// Checks one installed plugin (in the calling thread), or all of them at once,
// one thread per plugin, when `name` is empty; rows in store order. A name
// that is not installed gives an empty list without error. The store's error
// comes with an empty list. Logs with stage "check".
util::Result<std::vector<CheckData>> Check(const std::string& name);

// The report table: Name, Installed, Check Result, Check Error.
std::string RenderCheckData(const std::vector<CheckData>& list, bool color);
// Writes RenderCheckData to standard output, coloured on a terminal.
void PrintCheckData(const std::vector<CheckData>& list);

}  // namespace vornik::extkeeper
