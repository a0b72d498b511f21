/*
 * Runs plugin scripts with a composed environment and a time limit, and logs the run with secret
 * values masked. PluginExec builds the environment from the process, the default config store and
 * the plugin's Env, in that order. It removes duplicate names, keeping the last, and logs the
 * masked list. CheckPlugin uses PluginExec for a plugin's check script when one exists.
 */
#include "extkeeper/pkg/server/exec.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/util/config/store.h"
#include "pkg/util/file.h"
#include "pkg/util/log/log.h"
#include "pkg/util/path.h"

extern char** environ;

namespace vornik::extkeeper {
namespace {

constexpr std::string_view kSecretNames[] = {"ASSIST_CLIENT_SECRETKEY",
                                             "ASSIST_REGISTER_SECRETKEY"};
constexpr std::string_view kMask = "******";

// Far beyond any real limit, small enough that deadline arithmetic on the
// steady clock cannot overflow.
constexpr std::chrono::seconds kLongestLimit = std::chrono::hours(24 * 365 * 100);

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Entries are added in rising priority: process environment, then config keys upper-cased, then
// the plugin table. Dedup keeps the last entry of each name, so a plugin PATH=/x replaces the
// inherited PATH.
std::vector<std::string> BuildEnv(const std::optional<EnvTable>& env) {
  std::vector<std::string> list;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) list.emplace_back(*e);
  util::config::Store& store = util::config::Default();
  for (const std::string& key : store.AllKeys()) {
    list.push_back(Upper(key) + "=" + store.GetString(key));
  }
  if (env) {
    for (const auto& [name, value] : *env) list.push_back(name + "=" + value);
  }
  return list;
}

// One entry per name: the last occurrence wins and keeps its place.
std::vector<std::string> Dedup(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  // Walking backwards marks the winning occurrence first. The final reverse restores the order, so
  // each name sits where its last occurrence was.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (seen.insert(NameOf(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> Masked(std::vector<std::string> list) {
  for (std::string& entry : list) {
    std::string_view name = NameOf(entry);
    // An entry without '=' is left as it is.
    if (name.size() == entry.size()) continue;
    if (std::find(std::begin(kSecretNames), std::end(kSecretNames), name) !=
        std::end(kSecretNames)) {
      entry.resize(name.size() + 1);
      entry += kMask;
    }
  }
  return list;
}

}  // namespace

util::ProcessResult PluginExec(const std::string& script, const std::optional<EnvTable>& env,
                               std::int64_t timeout_seconds) {
  std::vector<std::string> list = BuildEnv(env);
  // A timeout of 0 selects the default limit, and the logged timeout is this value before any cap.
  const std::int64_t seconds =
      timeout_seconds == 0 ? kDefaultPluginTimeout.count() : timeout_seconds;
  // Capping at kLongestLimit keeps the deadline arithmetic within range for huge timeouts.
  const std::chrono::seconds limit{std::min<std::int64_t>(seconds, kLongestLimit.count())};

  // Only the log gets the masked list, which is not deduplicated. The process gets the
  // deduplicated, unmasked list.
  log::Entry entry =
      log::WithField("timeout", seconds).WithField("env", Masked(list)).WithField("script", script);
  util::ProcessResult result = util::NewProcessCmd(script, {}, limit).WithEnv(Dedup(list)).Run();
  entry = std::move(entry).WithField("output", result.output);
  if (!result.status) {
    entry.Error(result.status.error().message());
  } else {
    entry.Info("success");
  }
  return result;
}

CheckData CheckPlugin(const PluginInfo& plugin) {
  CheckData data;
  data.PluginName = plugin.Name;
  // Installed reflects only whether the record's version directory exists.
  data.Installed = util::Exists(util::GetOneInstalledPluginVersionDir(plugin.Name, plugin.Version));
  const std::string check =
      util::GetOneInstalledPluginVersionCheckScript(plugin.Name, plugin.Version);
  // Without a check script, the result keeps an empty CheckResult and CheckError, whether or not
  // the plugin is installed.
  if (!util::Exists(check)) return data;
  util::ProcessResult result = PluginExec(check, plugin.Env, kCheckTimeoutSeconds);
  data.CheckResult = std::move(result.output);
  if (!result.status) data.CheckError = result.status.error().message();
  return data;
}

}  // namespace vornik::extkeeper
