/*
 * Builds the exec subcommand. Under the plugin lock, it runs the plugin for the given architecture
 * and OS type and prints only a failure's message. The command returns success whatever the
 * outcome.
 */
#include <iostream>

#include "extkeeper/cmd/root.h"
#include "extkeeper/pkg/server/execcmd.h"

namespace vornik::extkeeper::cmd {

std::unique_ptr<util::cli::Command> NewExecCommand() {
  auto cmd = std::make_unique<util::cli::Command>("exec", "运行插件");
  cmd->SetPreRun(LockingPreRun);
  // The script's output goes to the log only.
  cmd->SetRun([](util::cli::Command&, const std::vector<std::string>&) -> util::Status {
    util::ProcessResult run = Exec(osArch, osType, plugin);
    if (!run.status) std::cout << run.status.error().message() << "\n" << std::flush;
    return util::Ok();
  });
  return cmd;
}

}  // namespace vornik::extkeeper::cmd
