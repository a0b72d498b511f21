/*
 * Builds the update subcommand: the locking pre-run runs first, then the update of --plugin for
 * --os-arch and --os-type. An update failure is printed to standard output, and the command still
 * returns success.
 */
#include "extkeeper/pkg/server/update.h"

#include <iostream>

#include "extkeeper/cmd/root.h"

namespace vornik::extkeeper::cmd {

std::unique_ptr<util::cli::Command> NewUpdateCommand() {
  auto cmd = std::make_unique<util::cli::Command>("update", "更新插件");
  cmd->SetPreRun(LockingPreRun);
  cmd->SetRun([](util::cli::Command&, const std::vector<std::string>&) -> util::Status {
    if (auto st = Update(osArch, osType, plugin); !st) {
      std::cout << st.error().message() << "\n" << std::flush;
    }
    return util::Ok();
  });
  return cmd;
}

}  // namespace vornik::extkeeper::cmd
