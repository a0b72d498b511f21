/*
 * Pre-installs catalogue plugins. It fetches the full catalogue for the platform, then walks it:
 * each marked record's paths are checked, already installed plugins are skipped, and the rest are
 * locked, installed and possibly run. Errors go through Fail, which logs them on the current entry
 * before returning.
 */
#include "extkeeper/pkg/server/preinstall.h"

#include <memory>
#include <vector>

#include "extkeeper/pkg/server/exec.h"
#include "extkeeper/pkg/server/install.h"
#include "extkeeper/pkg/server/list.h"
#include "pkg/util/filelock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/path.h"

namespace vornik::extkeeper {
namespace {

// Locks taken by PreInstall, kept until the process ends. Only the calling
// thread touches it.
std::vector<std::unique_ptr<util::FileLock>>& HeldLocks() {
  // The vector is allocated and never destroyed, so no static destructor releases the locks before
  // the process ends.
  static auto* locks = new std::vector<std::unique_ptr<util::FileLock>>();
  return *locks;
}

util::Status Fail(const log::Entry& entry, util::Error err) {
  entry.Error(err.message());
  return std::unexpected(std::move(err));
}

}  // namespace

util::Status PreInstall(const std::string& osArch, const std::string& osType, const std::string&) {
  auto online = getOnlinePlugin(osArch, osType, "");
  // A catalogue error is logged on the bare logger because the stage entry does not exist yet.
  if (!online) return Fail(log::Logger(), online.error());
  const log::Entry stage = log::WithField("stage", "preinstall");
  if (online->empty()) {
    stage.Warn("empty online plugins");
    return util::Ok();
  }

  for (PluginInfo& record : *online) {
    const log::Entry entry = stage.WithField("plugin", log::Json{EncodePluginInfo(record)});
    if (record.Preinstall != "true") {
      entry.Warn("no need to preinstall");
      continue;
    }
    if (auto st = ValidateRecordPaths(record); !st) return Fail(entry, st.error());
    auto local = getLocalPlugin(record.Name);
    if (!local) return Fail(entry, local.error());
    if (!local->empty()) continue;

    // The lock is kept only once Lock succeeds. Storing it in HeldLocks stops it being released
    // when this iteration ends.
    auto lock = std::make_unique<util::FileLock>(util::GetOnePluginLockFile(record.Name));
    if (auto st = lock->Lock(); !st) return Fail(entry, st.error());
    HeldLocks().push_back(std::move(lock));

    if (auto st = install(record); !st) return Fail(entry, st.error());
    if (record.Crontab.empty()) {
      util::ProcessResult run =
          PluginExec(util::GetOneInstalledPluginVersionRunScript(record.Name, record.Version),
                     record.Env, record.Timeout);
      if (!run.status) return Fail(entry, run.status.error());
      entry.Info(run.output);
    }
  }
  return util::Ok();
}

}  // namespace vornik::extkeeper
