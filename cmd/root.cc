#include "cmd/root.h"

#include <string>

namespace vornik::cmd {
namespace {

constexpr char kDescription[] =
    "Quellon baremetal assist client\n"
    "\n"
    "more questions please visit:\n"
    "https://docs.quellon.example/baremetal/assist-client";

// The value of --config; read by the initialiser after parsing.
std::string cfgFile;

}  // namespace

std::unique_ptr<util::cli::Command> NewRootCommand(util::config::Store& store) {
  auto root = std::make_unique<util::cli::Command>("vornik-baremetal-assist-client",
                                                   "Quellon baremetal assist client", kDescription);
  root->PersistentFlags().StringVar(
      &cfgFile, "config", "/etc/vornik-baremetal-assist-client/config.yaml", "config file");
  root->AddCommand(NewRegisterCommand(store));
  root->AddCommand(NewWorkerCommand(store));
  root->AddCommand(NewVersionCommand());
  // initConfig: a missing, unreadable or malformed file leaves the keys to
  // flags, environment and defaults, silently.
  root->OnInitialize([&store] {
    if (!cfgFile.empty()) {
      store.SetConfigFile(cfgFile);
      (void)store.ReadInConfig();
    }
    store.AutomaticEnv();
  });
  return root;
}

int Execute(int argc, char** argv) {
  auto root = NewRootCommand(util::config::Default());
  return util::cli::Execute(*root, argc, argv);
}

}  // namespace vornik::cmd
