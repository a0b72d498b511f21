/*
 * Updates a plugin by reinstalling it from the catalogue, then running the installed version's
 * update script if present.
 */
#include "extkeeper/pkg/server/update.h"

#include "extkeeper/pkg/server/exec.h"
#include "extkeeper/pkg/server/install.h"
#include "pkg/util/file.h"
#include "pkg/util/log/log.h"
#include "pkg/util/path.h"

namespace vornik::extkeeper {

util::Status Update(const std::string& osArch, const std::string& osType, const std::string& name) {
  const log::Entry entry = log::WithFields({{"stage", "update"}, {"plugin", name}});
  auto record = Install(osArch, osType, name);
  if (!record) {
    entry.Error(record.error().message());
    return std::unexpected(record.error());
  }
  const std::string script =
      util::GetOneInstalledPluginVersionUpdateScript(record->Name, record->Version);
  // A missing script is not an error. A failing one is returned after Install has already taken
  // effect, and its output is logged.
  if (util::Exists(script)) {
    util::ProcessResult run = PluginExec(script, record->Env, record->Timeout);
    if (!run.status) {
      entry.WithField("output", run.output).Error(run.status.error().message());
      return run.status;
    }
  }
  entry.Info("success");
  return util::Ok();
}

}  // namespace vornik::extkeeper
