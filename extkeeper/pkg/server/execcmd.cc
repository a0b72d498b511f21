/*
 * Runs a plugin's run script on request. It takes the plugin's first record from the local store,
 * or, when the store has none, installs the plugin from the catalogue and uses the returned
 * record. The script path, Env and Timeout then go to PluginExec, which does its own logging. Any
 * failure before that point is logged once on an entry carrying plugin, os, arch and stage "exec",
 * and is returned with empty output.
 */
#include "extkeeper/pkg/server/execcmd.h"

#include "extkeeper/pkg/server/exec.h"
#include "extkeeper/pkg/server/install.h"
#include "extkeeper/pkg/server/list.h"
#include "pkg/util/log/log.h"
#include "pkg/util/path.h"

namespace vornik::extkeeper {

util::ProcessResult Exec(const std::string& osArch, const std::string& osType,
                         const std::string& name) {
  const log::Entry entry =
      log::WithFields({{"plugin", name}, {"os", osType}, {"arch", osArch}, {"stage", "exec"}});
  auto fail = [&entry](util::Error err) {
    entry.Error(err.message());
    return util::ProcessResult{"", std::unexpected(std::move(err))};
  };

  auto local = getLocalPlugin(name);
  if (!local) return fail(local.error());
  PluginInfo record;
  // An installed plugin is never compared with the catalogue here, so a newer catalogue version is
  // ignored.
  if (!local->empty()) {
    record = std::move(local->front());
    // The stored name and version are checked before they become path elements of the run script's
    // path.
    if (auto st = ValidateRecordPaths(record); !st) return fail(st.error());
  } else {
    auto installed = Install(osArch, osType, name);
    if (!installed) return fail(installed.error());
    record = std::move(*installed);
  }
  return PluginExec(util::GetOneInstalledPluginVersionRunScript(record.Name, record.Version),
                    record.Env, record.Timeout);
}

}  // namespace vornik::extkeeper
