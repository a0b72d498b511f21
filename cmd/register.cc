/*
 * Builds the register subcommand. Each option is bound to an ASSIST_REGISTER_ key of the
 * configuration store, and the run reads all nine keys back from the store, not from flag
 * variables. The values go to the registration, which is initialised and then run. The command
 * returns success once the run returns.
 */
#include "pkg/register/register.h"

#include "cmd/root.h"

namespace vornik::cmd {

std::unique_ptr<util::cli::Command> NewRegisterCommand(util::config::Store& store) {
  auto cmd =
      std::make_unique<util::cli::Command>("register", "Quellon baremetal assist client register");
  // Options are declared in the order that --help lists them, and the subcommand help test checks
  // that order.
  auto& f = cmd->Flags();
  f.String("server-address", kDefaultServerAddress, "baremetal assist server address")
      .Bind(store, "ASSIST_REGISTER_SERVER_ADDRESS");
  // Apart from the address and the three certificate paths, every option defaults to an empty
  // string.
  f.String("uuid", "", "baremetal instance uuid").Bind(store, "ASSIST_REGISTER_UUID");
  f.String("ak", "", "assist access key").Bind(store, "ASSIST_REGISTER_ACCESSKEY");
  f.String("sk", "", "assist secret key").Bind(store, "ASSIST_REGISTER_SECRETKEY");
  f.String("server-cacert", "/etc/vornik-baremetal-assist-client/ca.pem",
           "baremetal assist server cacert file")
      .Bind(store, "ASSIST_REGISTER_SERVER_CACERT");
  f.String("server-cert", "/etc/vornik-baremetal-assist-client/client.pem",
           "baremetal assist server cert file")
      .Bind(store, "ASSIST_REGISTER_SERVER_CERT");
  f.String("server-key", "/etc/vornik-baremetal-assist-client/client.key",
           "baremetal assist server key file")
      .Bind(store, "ASSIST_REGISTER_SERVER_KEY");
  f.String("user-id", "", "quellon user id").Bind(store, "ASSIST_REGISTER_USER_ID");
  f.String("tenant-id", "", "quellon tenant id").Bind(store, "ASSIST_REGISTER_TENANT_ID");

  // The store is captured by reference, so it must outlive the command tree.
  cmd->SetRun([&store](util::cli::Command&, const std::vector<std::string>&) -> util::Status {
    // Every failure of the registration ends the process itself.
    reg::NewRegister(
        store.GetString("ASSIST_REGISTER_SERVER_ADDRESS"), store.GetString("ASSIST_REGISTER_UUID"),
        store.GetString("ASSIST_REGISTER_ACCESSKEY"), store.GetString("ASSIST_REGISTER_SECRETKEY"),
        store.GetString("ASSIST_REGISTER_SERVER_CACERT"),
        store.GetString("ASSIST_REGISTER_SERVER_CERT"),
        store.GetString("ASSIST_REGISTER_SERVER_KEY"), store.GetString("ASSIST_REGISTER_USER_ID"),
        store.GetString("ASSIST_REGISTER_TENANT_ID"))
        .Init()
        .Run();
    return util::Ok();
  });
  return cmd;
}

}  // namespace vornik::cmd
