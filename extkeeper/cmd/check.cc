/*
 * Builds the check subcommand. After the logging pre-run, it checks the plugin named by --plugin
 * and prints any error message to stdout. The result table is printed even on failure, and the
 * command still returns success.
 */
#include "extkeeper/pkg/server/check.h"

#include <iostream>

#include "extkeeper/cmd/root.h"

namespace vornik::extkeeper::cmd {

std::unique_ptr<util::cli::Command> NewCheckCommand() {
  auto cmd = std::make_unique<util::cli::Command>("check", "检查插件");
  cmd->SetPreRun(LoggingPreRun);
  cmd->SetRun([](util::cli::Command&, const std::vector<std::string>&) -> util::Status {
    std::vector<CheckData> rows;
    if (auto got = Check(plugin); got) {
      rows = std::move(*got);
    } else {
      std::cout << got.error().message() << "\n" << std::flush;
    }
    // The table comes also after a failure (then empty).
    PrintCheckData(rows);
    return util::Ok();
  });
  return cmd;
}

}  // namespace vornik::extkeeper::cmd
