/*
 * Runs the check scripts of installed plugins and formats their results as a text table. Check
 * reads the installed records through getLocalPlugin and gets one CheckData per record from
 * CheckPlugin. A store error is logged and returned.
 */
#include "extkeeper/pkg/server/check.h"

#include <unistd.h>

#include <iostream>
#include <thread>

#include "extkeeper/pkg/server/list.h"
#include "pkg/util/log/log.h"
#include "pkg/util/table.h"

namespace vornik::extkeeper {

util::Result<std::vector<CheckData>> Check(const std::string& name) {
  const log::Entry entry = log::WithFields({{"stage", "check"}, {"plugin", name}});
  auto local = getLocalPlugin(name);
  if (!local) {
    entry.Error(local.error().message());
    return std::unexpected(local.error());
  }
  if (!name.empty()) {
    // A name that matches nothing installed gives an empty list. Otherwise only the first returned
    // record is checked.
    if (local->empty()) return std::vector<CheckData>{};
    return std::vector<CheckData>{CheckPlugin(local->front())};
  }

  // Each thread writes only its own slot; the slots are read after all joined.
  std::vector<CheckData> slots(local->size());
  {
    // The workers join when this vector leaves the block, so slots and local are still alive while
    // the threads run. Every slot is filled before slots is returned.
    std::vector<std::jthread> workers;
    workers.reserve(local->size());
    for (std::size_t i = 0; i < local->size(); ++i) {
      workers.emplace_back([&slots, &local, i] { slots[i] = CheckPlugin((*local)[i]); });
    }
  }
  return slots;
}

std::string RenderCheckData(const std::vector<CheckData>& list, bool color) {
  util::TextTable table({"Name", "Installed", "Check Result", "Check Error"});
  for (const CheckData& d : list) {
    table.AddRow({d.PluginName, d.Installed ? "true" : "false", d.CheckResult, d.CheckError});
  }
  return table.Render(color);
}

void PrintCheckData(const std::vector<CheckData>& list) {
  std::cout << RenderCheckData(list, util::ColorWanted(STDOUT_FILENO)) << std::flush;
}

}  // namespace vornik::extkeeper
