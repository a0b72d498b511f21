/*
 * Builds the install subcommand. Under the plugin lock, it installs the plugin for the given
 * architecture and OS type and prints a failure's message to stdout. It returns success even then.
 */
#include "extkeeper/pkg/server/install.h"

#include <iostream>

#include "extkeeper/cmd/root.h"

namespace vornik::extkeeper::cmd {

std::unique_ptr<util::cli::Command> NewInstallCommand() {
  auto cmd = std::make_unique<util::cli::Command>("install", "安装最新插件");
  cmd->SetPreRun(LockingPreRun);
  cmd->SetRun([](util::cli::Command&, const std::vector<std::string>&) -> util::Status {
    if (auto record = Install(osArch, osType, plugin); !record) {
      std::cout << record.error().message() << "\n" << std::flush;
    }
    return util::Ok();
  });
  return cmd;
}

}  // namespace vornik::extkeeper::cmd
