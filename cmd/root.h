// The agent's command tree: root with the persistent --config option and the
// subcommands register, worker and version. Every other option is bound to a
// key of the configuration store.
#pragma once

#include <memory>

#include "pkg/util/cli/command.h"
#include "pkg/util/config/store.h"

namespace vornik::cmd {

// Default of ASSIST_REGISTER_SERVER_ADDRESS and ASSIST_CLIENT_SERVER_ADDRESS.
inline constexpr char kDefaultServerAddress[] = "https://127.0.0.1:9989";

// The whole tree; options declare their defaults in `store` now.
std::unique_ptr<util::cli::Command> NewRootCommand(util::config::Store& store);

std::unique_ptr<util::cli::Command> NewRegisterCommand(util::config::Store& store);
std::unique_ptr<util::cli::Command> NewWorkerCommand(util::config::Store& store);
std::unique_ptr<util::cli::Command> NewVersionCommand();

// Builds the tree on the process-wide store and runs it on the process
// arguments; returns the exit status (1 when the parser reports an error).
int Execute(int argc, char** argv);

}  // namespace vornik::cmd
