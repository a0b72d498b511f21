// Places on the host. Every place is found from the directory of the running
// executable: the plugin directory is "plugin" beside that directory.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace vornik::util {

// Lexical cleaning as Go's path.Clean: doubled "/" removed, "." and ".."
// resolved, no trailing "/" (except for "/" itself); "" gives ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// A plugin name or version text used as one path element must be non-empty,
// neither "." nor "..", and free of "/".
Status ValidatePathElement(std::string_view value);

// Path of the running executable, symbolic links resolved; empty when it
// cannot be found. Thread-safe.
std::string GetCurrentFile();
// Directory part of GetCurrentFile(); "." when that is empty.
std::string GetCurrentDir();
// GetCurrentDir() in absolute form; empty when it cannot be formed.
std::string GetWorkSpace();

// The agent's single-instance lock file: executable directory + "/lock".
std::string GetAgentLockFile();
// executable directory + "/../plugin", cleaned.
std::string GetInstalledPluginDir();
std::string GetInstalledPluginFile();  // plugin dir + "/installed.json"
std::string GetInstalledPluginDB();    // plugin dir + "/installed.db"
std::string GetPluginLogDir();         // plugin dir + "/log"
std::string GetOneInstalledPluginDir(const std::string& plugin);
// The plugin's lock file: its own directory path followed by ".lock".
std::string GetOnePluginLockFile(const std::string& plugin);
std::string GetOneInstalledPluginVersionDir(const std::string& plugin, const std::string& version);
std::string GetOneInstalledPluginVersionInstallScript(const std::string& plugin,
                                                      const std::string& version);
std::string GetOneInstalledPluginVersionRunScript(const std::string& plugin,
                                                  const std::string& version);
std::string GetOneInstalledPluginVersionCheckScript(const std::string& plugin,
                                                    const std::string& version);
std::string GetOneInstalledPluginVersionUpdateScript(const std::string& plugin,
                                                     const std::string& version);
std::string GetOneInstalledPluginVersionRemoveScript(const std::string& plugin,
                                                     const std::string& version);

// Test hook: makes GetCurrentFile() return `path` (nullopt restores the real
// executable). Call it before other threads use the paths.
void SetCurrentFileForTesting(std::optional<std::string> path);

}  // namespace vornik::util
