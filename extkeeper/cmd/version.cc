/*
 * Builds the version subcommand. It prints the full version information and has no pre-run, so it
 * neither starts logging nor takes a lock.
 */
#include "pkg/version/version.h"

#include "extkeeper/cmd/root.h"

namespace vornik::extkeeper::cmd {

std::unique_ptr<util::cli::Command> NewVersionCommand() {
  auto cmd = std::make_unique<util::cli::Command>("version", "插件管理器版本号");
  cmd->SetRun([](util::cli::Command&, const std::vector<std::string>&) -> util::Status {
    version::PrintFullVersionInfo();
    return util::Ok();
  });
  return cmd;
}

}  // namespace vornik::extkeeper::cmd
