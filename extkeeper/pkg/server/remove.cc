/*
 * Deletes installed plugins and their old versions. Remove runs the newest remove script, then
 * deletes the plugin directory and its store records. removeHistory lists version directories with
 * SubDirectories, sorts them newest first and deletes all but two through remove.
 */
#include "extkeeper/pkg/server/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "extkeeper/pkg/server/exec.h"
#include "extkeeper/pkg/server/installed.h"
#include "pkg/util/archive/archive.h"
#include "pkg/util/file.h"
#include "pkg/util/log/log.h"
#include "pkg/util/path.h"

namespace vornik::extkeeper {
namespace {

// Names of the directories directly inside `dir` (links not followed).
util::Result<std::vector<std::string>> SubDirectories(const std::string& dir) {
  // The directory is opened by descriptor so fstatat can stat entries relative to it. On fdopendir
  // failure the descriptor is closed here; otherwise closedir closes it.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::ErrnoError("open " + dir, errno);
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return util::ErrnoError("open " + dir, err);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // read after the loop to tell them apart.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // Entries that fail fstatat are skipped, as are links to directories.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      names.push_back(std::move(n));
    }
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) return util::ErrnoError("readdirent " + dir, err);
  return names;
}

}  // namespace

util::Status remove(const std::string& name, const std::string& version) {
  return util::RemoveDir(util::GetOneInstalledPluginVersionDir(name, version));
}

util::Status removeHistory(const std::string& name) {
  VORNIK_ASSIGN_OR_RETURN(std::vector<std::string> versions,
                          SubDirectories(util::GetOneInstalledPluginDir(name)));
  // Newest first by CompareVersion, so indices 0 and 1 survive. With five version directories,
  // indices 2 to 4 are deleted; with two or fewer, nothing is.
  std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
    return util::CompareVersion(a, b) > 0;
  });
  for (std::size_t i = 2; i < versions.size(); ++i) (void)remove(name, versions[i]);
  return util::Ok();
}

util::Status Remove(const std::string& name) {
  const log::Entry entry = log::WithFields({{"stage", "remove"}, {"plugin", name}});
  const std::string dir = util::GetOneInstalledPluginDir(name);
  if (!util::Exists(dir)) {
    util::Error err("plugin " + name + " not installed");
    entry.Error(err.message());
    return std::unexpected(std::move(err));
  }

  const std::string latest = util::GetOneInstalledPluginLatestVersion(name);
  const std::string script = util::GetOneInstalledPluginVersionRemoveScript(name, latest);
  // No version directory at all leaves `latest` empty; the plugin's own
  // directory is then no version to run a script from.
  if (!latest.empty() && util::Exists(script)) {
    util::ProcessResult run = PluginExec(script, EnvTable{}, 0);
    if (!run.status) entry.WithField("output", run.output).Error(run.status.error().message());
  }

  // The files go before the store records, so a store failure leaves records for a plugin whose
  // directory is already gone.
  if (auto st = util::RemoveDir(dir); !st) {
    entry.Error(st.error().message());
    return st;
  }
  if (auto st = installedPlugin().Remove(name); !st) {
    entry.Error(st.error().message());
    return st;
  }
  entry.Info("success");
  return util::Ok();
}

}  // namespace vornik::extkeeper
