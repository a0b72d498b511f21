/*
 * Builds the list subcommand, whose --local option sets the shared local flag. After the logging
 * pre-run, it lists plugins for the architecture, OS type and plugin name, printing a failure's
 * message and returning success.
 */
#include "extkeeper/pkg/server/list.h"

#include <iostream>

#include "extkeeper/cmd/root.h"

namespace vornik::extkeeper::cmd {

std::unique_ptr<util::cli::Command> NewListCommand() {
  auto cmd = std::make_unique<util::cli::Command>("list", "列举所有可用的插件");
  cmd->PersistentFlags().BoolVar(&local, "local", false, "是否访问本地");
  cmd->SetPreRun(LoggingPreRun);
  cmd->SetRun([](util::cli::Command&, const std::vector<std::string>&) -> util::Status {
    if (auto st = List(osArch, osType, plugin, local); !st) {
      std::cout << st.error().message() << "\n" << std::flush;
    }
    return util::Ok();
  });
  return cmd;
}

}  // namespace vornik::extkeeper::cmd
