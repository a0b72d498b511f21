// The plugin manager's command tree. Each subcommand lives in a file of its
// own with a factory New<Name>Command(), attached in NewRootCommand.
//
// The option values below are filled by the parser before any pre-run runs
// and are read-only afterwards. They come from the command line or their
// defaults only; they are not bound to configuration keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/cli/command.h"
#include "pkg/util/status.h"

namespace vornik::extkeeper::cmd {

extern std::string cfgFile;  // --config
extern std::string osArch;   // --os-arch
extern std::string osType;   // --os-type
extern std::string plugin;   // --plugin
extern std::uint32_t logLevel;
extern std::string logDir;
extern std::int64_t logAge;       // hours
extern std::int64_t logRotation;  // hours
extern bool local;                // --local of list

// The error of a locking pre-run without --plugin.
inline constexpr char kPluginRequired[] = "需要指定plugin参数";

// The whole tree with the persistent options; the --log-dir default is the
// "log" directory of the plugin directory, worked out now.
std::unique_ptr<util::cli::Command> NewRootCommand();
std::unique_ptr<util::cli::Command> NewVersionCommand();
std::unique_ptr<util::cli::Command> NewCheckCommand();
std::unique_ptr<util::cli::Command> NewExecCommand();
std::unique_ptr<util::cli::Command> NewInstallCommand();
std::unique_ptr<util::cli::Command> NewListCommand();
std::unique_ptr<util::cli::Command> NewPreinstallCommand();
std::unique_ptr<util::cli::Command> NewRemoveCommand();
std::unique_ptr<util::cli::Command> NewUpdateCommand();

// Pre-run of check, list and preinstall: starts logging.
util::Status LoggingPreRun(util::cli::Command& cmd, const std::vector<std::string>& args);
// Pre-run of exec, install, remove and update: starts logging, checks that
// --plugin names one path element and takes the plugin's lock for the rest of
// the process. Failures are logged and returned.
util::Status LockingPreRun(util::cli::Command& cmd, const std::vector<std::string>& args);

// Runs the tree on the process arguments; returns the exit status (1 when the
// parser reports an error). argv[0] names the log file.
int Execute(int argc, char** argv);

}  // namespace vornik::extkeeper::cmd
