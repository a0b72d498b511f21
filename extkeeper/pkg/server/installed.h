// The store of installed plugins: one SQLite database "installed.db" in the
// plugin directory with one table, plugin. The plugin manager writes it, the
// agent only reads it; SQLite's file locking arbitrates between the two
// programs, without a busy time-out, so meeting the other's write lock fails
// at once with SQLite's busy error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "extkeeper/pkg/common/plugin_info.h"
#include "pkg/util/status.h"

struct sqlite3;

namespace vornik::extkeeper {

// Rows read so far and how the reading ended. A row that cannot be converted
// stops the reading: the rows before it come back with the conversion error.
// A failing query gives no rows and the database's error.
struct GetAllResult {
  std::vector<PluginInfo> plugins;
  util::Status status;
};

// All members are safe to call from several threads at once: the handle is
// opened in SQLite's serialized mode and each operation holds its mutex, so
// the error text read after a failure belongs to that operation.
class InstalledPlugin {
 public:
  ~InstalledPlugin();
  InstalledPlugin(const InstalledPlugin&) = delete;
  InstalledPlugin& operator=(const InstalledPlugin&) = delete;

  // Every row in storage order (a replaced row comes last), Env decoded from
  // the config column; a config text that does not decode leaves Env absent.
  GetAllResult GetAll() const;

  // Sets record.Config to the stored form of record.Env (EncodeEnv), then
  // writes all columns; a row with the same ID is replaced whole.
  util::Status Update(PluginInfo& record);

  // Deletes every row named `name`; deleting nothing is no error.
  util::Status Remove(const std::string& name);

  // Path of "installed.json" in the plugin directory; kept, never used.
  const std::string& installedPluginFile() const { return installedPluginFile_; }

 private:
  friend util::Result<std::unique_ptr<InstalledPlugin>> OpenInstalledPlugin(
      const std::string& plugin_dir);
  InstalledPlugin(std::string file, sqlite3* db);

  std::string installedPluginFile_;
  sqlite3* installedPluginDB_;  // owned; closed by the destructor
};

// Creates `plugin_dir` (and parents, mode 0777 before umask) when missing,
// opens or creates plugin_dir/installed.db and creates the table plugin when
// missing. Existing rows are left alone.
util::Result<std::unique_ptr<InstalledPlugin>> OpenInstalledPlugin(const std::string& plugin_dir);

// Opens the process-wide store in the plugin directory beside the executable.
// On failure writes the error's text to standard error and ends the process
// with status 2. Idempotent and thread-safe.
void InitInstalledPlugin();

// The process-wide store; opened by the first call if InitInstalledPlugin()
// has not run yet. Lives until the process ends.
InstalledPlugin& installedPlugin();

}  // namespace vornik::extkeeper
