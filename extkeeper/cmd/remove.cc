/*
 * Builds the remove subcommand. Under the plugin lock, it removes the plugin named by --plugin and
 * prints a failure's message to stdout. The command always returns success.
 */
#include "extkeeper/pkg/server/remove.h"

#include <iostream>

#include "extkeeper/cmd/root.h"

namespace vornik::extkeeper::cmd {

std::unique_ptr<util::cli::Command> NewRemoveCommand() {
  auto cmd = std::make_unique<util::cli::Command>("remove", "删除一个插件");
  cmd->SetPreRun(LockingPreRun);
  cmd->SetRun([](util::cli::Command&, const std::vector<std::string>&) -> util::Status {
    if (auto st = Remove(plugin); !st) std::cout << st.error().message() << "\n" << std::flush;
    return util::Ok();
  });
  return cmd;
}

}  // namespace vornik::extkeeper::cmd
