/*
 * Builds the version subcommand, which prints the full version information, ignores any arguments
 * and returns success.
 */
#include "pkg/version/version.h"

#include "cmd/root.h"

namespace vornik::cmd {

std::unique_ptr<util::cli::Command> NewVersionCommand() {
  auto cmd =
      std::make_unique<util::cli::Command>("version", "Quellon baremetal assist client version");
  cmd->SetRun([](util::cli::Command&, const std::vector<std::string>&) -> util::Status {
    version::PrintFullVersionInfo();
    return util::Ok();
  });
  return cmd;
}

}  // namespace vornik::cmd
