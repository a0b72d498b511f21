#include "extkeeper/pkg/server/preinstall.h"

#include <iostream>

#include "extkeeper/cmd/root.h"

namespace vornik::extkeeper::cmd {

std::unique_ptr<util::cli::Command> NewPreinstallCommand() {
  auto cmd = std::make_unique<util::cli::Command>("preinstall", "预安装插件");
  cmd->SetPreRun(LoggingPreRun);
  // The only command whose failure also reaches the exit status, so that a
  // provisioning script notices it.
  cmd->SetRun([](util::cli::Command&, const std::vector<std::string>&) -> util::Status {
    auto st = PreInstall(osArch, osType, plugin);
    if (!st) std::cout << st.error().message() << "\n" << std::flush;
    return st;
  });
  return cmd;
}

}  // namespace vornik::extkeeper::cmd
