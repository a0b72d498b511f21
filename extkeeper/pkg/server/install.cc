/*
 * Installs plugins from the catalogue. Install compares the catalogue's first record with the
 * first stored one and decides whether to call install. install runs download, then replaces the
 * store record, then prunes old versions. download creates the version directory, fetches the
 * archive into an ArchiveFile, verifies its MD5, unzips it, and runs install.sh when present.
 * ArchiveFile owns the temporary archive and deletes it in its destructor, so every return path
 * out of download removes it. RemoveStale relies on callers holding the plugin's lock.
 */
#include "extkeeper/pkg/server/install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "extkeeper/pkg/server/describe.h"
#include "extkeeper/pkg/server/exec.h"
#include "extkeeper/pkg/server/installed.h"
#include "extkeeper/pkg/server/list.h"
#include "extkeeper/pkg/server/remove.h"
#include "pkg/util/archive/archive.h"
#include "pkg/util/crypto.h"
#include "pkg/util/file.h"
#include "pkg/util/http/download.h"
#include "pkg/util/log/log.h"
#include "pkg/util/path.h"

namespace vornik::extkeeper {
namespace {

// The downloaded archive: a file of our own, created exclusively in the plugin
// directory (same file system as the version directories, and never shared
// with another download), unlinked when this object goes away.
class ArchiveFile {
 public:
  // Removes leftovers of this plugin first. mkostemps then replaces the six X's in front of the
  // 4-character ".zip" suffix and creates the file exclusively. For plugin "p" in directory D the
  // name becomes something like D/.p.Ab3xY9.zip.
  static util::Result<ArchiveFile> Create(const std::string& plugin) {
    RemoveStale(plugin);
    std::string tmpl = util::GetInstalledPluginDir() + "/." + plugin + ".XXXXXX.zip";
    // mkostemps rewrites the template in place, so it needs a mutable NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemps(buf.data(), 4, O_CLOEXEC);
    // The error names the template, because no name was generated.
    if (fd < 0) return util::ErrnoError("open " + tmpl, errno);
    ::close(fd);  // HttpDownload opens it again by name.
    // From here the object owns the file; any later failure in download unlinks it through the
    // destructor.
    return ArchiveFile(buf.data());
  }
  // The moved-from object keeps an empty path, so only one destructor removes the file. Assignment
  // is deleted because it would have to handle the file it replaces.
  ArchiveFile(ArchiveFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ArchiveFile& operator=(ArchiveFile&&) = delete;
  // A failed removal is ignored; a later download of the same plugin clears the leftover as stale.
  ~ArchiveFile() {
    if (!path_.empty()) (void)util::RemoveFile(path_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ArchiveFile(std::string path) : path_(std::move(path)) {}

  // A process killed mid-download leaves its archive behind. Whoever downloads
  // holds the plugin's lock, so any archive of this plugin found now is stale.
  // Names are "." + plugin + "." + six letters or digits + ".zip", a shape no
  // other plugin's archive can have.
  static void RemoveStale(const std::string& plugin) {
    // For "p" the prefix is ".p." (3 characters), so a matching name has 13: prefix, six
    // characters, ".zip". ".p.x.Ab3xY9.zip" (15 characters, plugin "p.x") and ".p.Ab3x.zip" (11)
    // are left alone.
    const std::string prefix = "." + plugin + ".";
    std::error_code ec;
    // Opening or iteration errors end the scan silently; a leftover is then simply not removed.
    for (std::filesystem::directory_iterator it(util::GetInstalledPluginDir(), ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() != prefix.size() + 10 || !name.starts_with(prefix) ||
          !name.ends_with(".zip")) {
        continue;
      }
      // The six characters between prefix and suffix must all be letters or digits.
      if (std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end() - 4,
                      [](unsigned char c) { return std::isalnum(c) != 0; })) {
        (void)util::RemoveFile(it->path().string());
      }
    }
  }

  std::string path_;
};

// Logs the error on the operation's entry and turns it into a failed Status, so every exit of
// download logs exactly once.
util::Status Fail(const log::Entry& entry, util::Error err) {
  entry.Error(err.message());
  return std::unexpected(std::move(err));
}

}  // namespace

util::Status ValidateRecordPaths(const PluginInfo& record) {
  // Each pair holds a reference to the record's string, and `what` names the field in the error:
  // "plugin name: ..." or "plugin version: ...".
  for (const auto& [what, value] : {std::pair<const char*, const std::string&>{"name", record.Name},
                                    {"version", record.Version}}) {
    // An embedded NUL is refused here, before ValidatePathElement sees the value, with the same
    // "invalid path element" text.
    if (value.find('\0') != std::string::npos) {
      return util::MakeError(std::string("plugin ") + what + ": invalid path element");
    }
    if (auto st = util::ValidatePathElement(value); !st) {
      return util::MakeError(std::string("plugin ") + what + ": " + st.error().message());
    }
  }
  return util::Ok();
}

util::Status download(const PluginInfo& record) {
  const std::string versionDir = util::GetOneInstalledPluginVersionDir(record.Name, record.Version);
  const log::Entry entry = log::WithFields({{"plugin", record.Name},
                                            {"os", record.OS},
                                            {"arch", record.Arch},
                                            {"version", record.Version},
                                            {"workspace", versionDir}});
  // An existing directory is reused, not emptied.
  if (!util::Exists(versionDir)) {
    if (auto st = util::MakeDir(versionDir); !st) return Fail(entry, st.error());
  }

  // Created after the version directory, so a failure here leaves that directory behind.
  auto archive = ArchiveFile::Create(record.Name);
  if (!archive) return Fail(entry, archive.error());
  // On failure the partly written archive is removed when `archive` goes out of scope.
  if (auto st = util::http::HttpDownload(record.DownloadUrl, archive->path()); !st) {
    return Fail(entry, st.error());
  }

  auto md5 = util::GetFileMD5(archive->path());
  if (!md5) return Fail(entry, md5.error());
  // A plain string comparison, so an MD5 written in upper case never matches.
  if (*md5 != record.DownloadMD5) {
    return Fail(
        entry, util::Error("download md5 " + *md5 + " mismatch, expect md5 " + record.DownloadMD5));
  }
  // Entries whose paths leave versionDir are refused by Unzip ("illegal file path"), and the
  // directory is left as unpacked so far.
  if (auto st = util::Unzip(archive->path(), versionDir); !st) return Fail(entry, st.error());

  const std::string script =
      util::GetOneInstalledPluginVersionInstallScript(record.Name, record.Version);
  // install.sh is optional; without it the unpacked files are the whole install.
  if (util::Exists(script)) {
    util::ProcessResult run = PluginExec(script, record.Env, record.Timeout);
    if (!run.status) {
      // Only this failure logs the script's output, so its own log call is made here instead of
      // through Fail.
      entry.WithField("output", run.output).Error(run.status.error().message());
      // A version whose install script failed is not kept; the archive goes
      // after it, when `archive` is destroyed.
      (void)util::RemoveDir(versionDir);
      return std::unexpected(run.status.error());
    }
  }
  entry.Info("download ok");
  return util::Ok();
}

// The store is updated only after download succeeds, and pruning only after the store update
// succeeds.
util::Status install(PluginInfo& record) {
  VORNIK_TRY(download(record));
  VORNIK_TRY(installedPlugin().Update(record));
  log::WithField("plugin", log::Json{EncodePluginInfo(record)}).Info("updated");
  (void)removeHistory(record.Name);
  return util::Ok();
}

util::Result<PluginInfo> Install(const std::string& osArch, const std::string& osType,
                                 const std::string& name) {
  VORNIK_ASSIGN_OR_RETURN(std::vector<PluginInfo> online, getOnlinePlugin(osArch, osType, name));
  if (online.empty()) return util::MakeError("online plugin " + name + " not found");
  PluginInfo record = std::move(online.front());
  // Checked before the store is read or anything on disk is created, so a bad catalogue record
  // touches nothing.
  VORNIK_TRY(ValidateRecordPaths(record));

  VORNIK_ASSIGN_OR_RETURN(std::vector<PluginInfo> local, getLocalPlugin(name));
  if (local.empty()) {
    VORNIK_TRY(install(record));
    return record;
  }

  // Only the first stored record for the name is compared.
  const PluginInfo& installed = local.front();
  const std::string dir = util::GetOneInstalledPluginVersionDir(name, installed.Version);
  // A missing version directory forces a reinstall even when the catalogue version is older.
  if (!util::Exists(dir)) {
    log::WithField("dir", dir).Warn("not exist");
    VORNIK_TRY(install(record));
    return record;
  }

  // From the tests: "1.10.0" is newer than "1.2.0", "v2.0" equals "2.0", and "2.0" is older than
  // "2.0.0".
  const int order = util::CompareVersion(record.Version, installed.Version);
  if (order < 0) {
    log::WithFields({{"online version", record.Version}, {"local version", installed.Version}})
        .Info("no need to install");
    // Returns the catalogue's record even though the installed version stays.
    return record;
  }
  // Equal versions replace only the store record, which takes the catalogue's spelling, for
  // example "v2.0" over "2.0". Nothing is downloaded.
  if (order == 0) {
    VORNIK_TRY(installedPlugin().Update(record));
    log::Info(DescribeRef(record) + " updated");
    return record;
  }
  VORNIK_TRY(install(record));
  return record;
}

}  // namespace vornik::extkeeper
