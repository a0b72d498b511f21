/*
 * Provides lexical path cleaning and joining, a check on single path elements, and every agent and
 * plugin path, each derived from the running executable's directory. The executable's real path is
 * resolved once and cached. A test override, kept under a mutex and read first on every call, can
 * replace it at any time.
 */
#include "pkg/util/path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

namespace vornik::util {

// Works in one pass: r reads the input while `out` is built, and `dotdot` marks the prefix that
// ".." may not remove (the root slash, or a leading run of ".."). For example, "abc/../../def"
// writes "abc", then the first ".." empties out, the second becomes "..", and "def" gives
// "../def".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over by ".."
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Backs up to the last '/' above dotdot and cuts there. "abc/def" becomes "abc", and
        // "/abc" stops at the root slash and becomes "/".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before the element unless `out` is empty or is only the root "/".
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // Everything cancelled out, as in "abc/..", which gives ".".
  if (out.empty()) return ".";
  return out;
}

// Empty elements are skipped before joining. When all are empty the result is "" rather than the
// "." that CleanPath would give. {".", "..", "plugin"} joins to "./../plugin" and cleans to
// "../plugin".
std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

// Rejects any value that, used as one element, would name the current or parent directory or span
// several directories. The message quotes the value. "..." and ".hidden" pass.
Status ValidatePathElement(std::string_view value) {
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string_view::npos) {
    return MakeError("invalid path element \"" + std::string(value) + "\"");
  }
  return Ok();
}

namespace {

// Both never destroyed, like the executable's path below.
std::mutex& OverrideMutex() {
  static std::mutex* const mu = new std::mutex;
  return *mu;
}
// Guarded by OverrideMutex().
std::optional<std::string>& Override() {
  static auto* const path = new std::optional<std::string>;
  return *path;
}

// realpath resolves the /proc/self/exe link to the binary's canonical path. On failure it returns
// "", which DirOf turns into ".".
std::string RealExecutable() {
  char buf[PATH_MAX];
  if (::realpath("/proc/self/exe", buf) == nullptr) return "";
  return buf;
}

// Keeps the trailing slash before cleaning, so "/agent" gives "/" rather than "".
// "/opt/a/bin/agent" gives "/opt/a/bin".
std::string DirOf(const std::string& file) {
  if (file.empty()) return ".";
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(std::string_view(file).substr(0, slash + 1));
}

}  // namespace

void SetCurrentFileForTesting(std::optional<std::string> path) {
  std::lock_guard lock(OverrideMutex());
  Override() = std::move(path);
}

// The override is read under the lock on every call, so a test can switch it at any time. The real
// path is computed on the first call that gets past the override and is kept for good, even when
// it is empty.
std::string GetCurrentFile() {
  {
    std::lock_guard lock(OverrideMutex());
    if (Override()) return *Override();
  }
  // The executable does not move while we run, so resolve it once. Never
  // destroyed: threads still running while the process exits may ask.
  static const std::string* const exe = new std::string(RealExecutable());
  return *exe;
}

std::string GetCurrentDir() { return DirOf(GetCurrentFile()); }

// An absolute directory is returned as is. A relative one, such as "." for an unknown executable,
// is joined onto the working directory, and "" is returned when getcwd fails.
std::string GetWorkSpace() {
  std::string dir = GetCurrentDir();
  if (!dir.empty() && dir[0] == '/') return dir;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
  return JoinPath({cwd, dir});
}

std::string GetAgentLockFile() { return JoinPath({GetCurrentDir(), "lock"}); }

std::string GetInstalledPluginDir() { return JoinPath({GetCurrentDir(), "..", "plugin"}); }

std::string GetInstalledPluginFile() {
  return JoinPath({GetInstalledPluginDir(), "installed.json"});
}

std::string GetInstalledPluginDB() { return JoinPath({GetInstalledPluginDir(), "installed.db"}); }

std::string GetPluginLogDir() { return JoinPath({GetInstalledPluginDir(), "log"}); }

std::string GetOneInstalledPluginDir(const std::string& plugin) {
  return JoinPath({GetInstalledPluginDir(), plugin});
}

std::string GetOnePluginLockFile(const std::string& plugin) {
  // ".lock" is added to the text, not as a new element, giving "/opt/a/plugin/p.lock" beside the
  // plugin's directory.
  return GetOneInstalledPluginDir(plugin) + ".lock";
}

std::string GetOneInstalledPluginVersionDir(const std::string& plugin, const std::string& version) {
  return JoinPath({GetInstalledPluginDir(), plugin, version});
}

namespace {
// Joins a script name under the plugin's version directory, for example
// "/opt/a/plugin/p/1.0/run.sh".
std::string Script(const std::string& plugin, const std::string& version, std::string_view name) {
  return JoinPath({GetOneInstalledPluginVersionDir(plugin, version), name});
}
}  // namespace

std::string GetOneInstalledPluginVersionInstallScript(const std::string& plugin,
                                                      const std::string& version) {
  return Script(plugin, version, "install.sh");
}
std::string GetOneInstalledPluginVersionRunScript(const std::string& plugin,
                                                  const std::string& version) {
  return Script(plugin, version, "run.sh");
}
std::string GetOneInstalledPluginVersionCheckScript(const std::string& plugin,
                                                    const std::string& version) {
  return Script(plugin, version, "check.sh");
}
std::string GetOneInstalledPluginVersionUpdateScript(const std::string& plugin,
                                                     const std::string& version) {
  return Script(plugin, version, "update.sh");
}
std::string GetOneInstalledPluginVersionRemoveScript(const std::string& plugin,
                                                     const std::string& version) {
  return Script(plugin, version, "remove.sh");
}

}  // namespace vornik::util
