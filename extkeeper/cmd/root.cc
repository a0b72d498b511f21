/*
 * Holds extkeeper's shared command-line state: the persistent option values read by every
 * subcommand, and the two pre-runs they choose from. Execute first records the program name, then
 * builds the root and hands it to the parser; the initialiser loads the config file and
 * environment into the default store. LoggingPreRun only starts logging. LockingPreRun also
 * validates --plugin and takes a per-plugin file lock that stays held until the process ends.
 */
#include "extkeeper/cmd/root.h"

#include <chrono>
#include <map>
#include <optional>

#include "pkg/util/config/store.h"
#include "pkg/util/filelock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/path.h"

namespace vornik::extkeeper::cmd {

// Filled by the parser from the persistent options; subcommand runs read them directly.
std::string cfgFile;
std::string osArch;
std::string osType;
std::string plugin;
std::uint32_t logLevel = 4;
std::string logDir;
// Both values are in hours; StartLogging converts them.
std::int64_t logAge = 168;
std::int64_t logRotation = 24;
bool local = false;

namespace {

// The last element of the invocation path, trailing slashes ignored; "." for
// an empty one. Set by Execute.
std::string programName = "extkeeper";

// Plugin locks taken by this process, held open until it ends.
std::map<std::string, util::FileLock> pluginLocks;

// Strips trailing slashes but keeps at least one character, then returns the text after the last
// slash. For example, "/opt/x/extkeeper/" gives "extkeeper", "///" gives "/" and "" gives ".".
std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Log records carry the invoked program name rather than a fixed one.
void StartLogging() {
  log::InitLogging(logDir, programName, logLevel, std::chrono::hours(logAge),
                   std::chrono::hours(logRotation));
}

}  // namespace

std::unique_ptr<util::cli::Command> NewRootCommand() {
  auto root = std::make_unique<util::cli::Command>(
      "extkeeper", "A brief description of your application",
      "A longer description that spans multiple lines and likely contains\n"
      "examples and usage of using your application.");
  auto& f = root->PersistentFlags();
  f.StringVar(&cfgFile, "config", "/etc/vornik-baremetal-assist-client/config.yaml", "配置文件");
  f.StringVar(&osArch, "os-arch", "amd64", "系统架构");
  f.StringVar(&osType, "os-type", "linux", "系统类型");
  f.StringVar(&plugin, "plugin", "", "插件具体名字");
  f.Uint32Var(&logLevel, "log-level", 4,
              "日志级别, 0=panic, 1=fatal, 2=error, 3=warn, 4=info, 5=debug, 6=trace");
  // The default directory is computed when the root is built.
  f.StringVar(&logDir, "log-dir", util::GetPluginLogDir(), "日志目录");
  f.Int64Var(&logAge, "log-age", 168, "日志保留时常（单位：小时）");
  f.Int64Var(&logRotation, "log-rotation", 24, "日志切分（单位：小时）");

  // Subcommands, one file each.
  root->AddCommand(NewCheckCommand());
  root->AddCommand(NewExecCommand());
  root->AddCommand(NewInstallCommand());
  root->AddCommand(NewListCommand());
  root->AddCommand(NewPreinstallCommand());
  root->AddCommand(NewRemoveCommand());
  root->AddCommand(NewUpdateCommand());
  root->AddCommand(NewVersionCommand());

  // initConfig: the agent's configuration file, read only for the keys the
  // operations look up; a missing, unreadable or malformed file is ignored.
  root->OnInitialize([] {
    auto& store = util::config::Default();
    if (!cfgFile.empty()) {
      store.SetConfigFile(cfgFile);
      (void)store.ReadInConfig();
    }
    store.AutomaticEnv();
  });
  return root;
}

util::Status LoggingPreRun(util::cli::Command&, const std::vector<std::string>&) {
  StartLogging();
  return util::Ok();
}

util::Status LockingPreRun(util::cli::Command&, const std::vector<std::string>&) {
  StartLogging();
  auto fail = [](util::Error err) -> util::Status {
    log::WithField("plugin", plugin).Error(err.message());
    return std::unexpected(std::move(err));
  };
  // Each refusal is logged with the plugin field before it is returned to the parser.
  if (plugin.empty()) return fail(util::Error(kPluginRequired));
  // Before the lock file or any plugin file is touched.
  if (auto st = util::ValidatePathElement(plugin); !st) return fail(st.error());
  auto [it, inserted] =
      pluginLocks.try_emplace(plugin, util::NewFileLock(util::GetOnePluginLockFile(plugin)));
  // A plugin already in the map is treated as locked by this process and is not locked again.
  if (!inserted) return util::Ok();
  if (auto st = it->second.Lock(); !st) return fail(st.error());
  return util::Ok();
}

int Execute(int argc, char** argv) {
  // A missing or null argv[0] gives the program name ".".
  programName = BaseName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  auto root = NewRootCommand();
  return util::cli::Execute(*root, argc, argv);
}

}  // namespace vornik::extkeeper::cmd
