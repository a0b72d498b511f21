/*
 * Builds the worker subcommand. Its options are bound to ASSIST_CLIENT_ keys of the configuration
 * store. The pre-run takes the single-instance lock, and a failure there reaches the parser as the
 * command's error, so the run never starts. The run starts logging from the stored log settings
 * and then builds, initialises and runs the worker with the server address, ids and keys.
 */
#include "pkg/worker/worker.h"

#include <optional>

#include "cmd/root.h"
#include "pkg/util/filelock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/path.h"

namespace vornik::cmd {
namespace {

using namespace std::chrono_literals;

// The single-instance lock: taken by the pre-run and held, open, until the
// process ends. Never unlocked or deleted.
std::optional<util::FileLock> instanceLock;

}  // namespace

std::unique_ptr<util::cli::Command> NewWorkerCommand(util::config::Store& store) {
  auto cmd =
      std::make_unique<util::cli::Command>("worker", "Quellon baremetal assist client bootup");
  auto& f = cmd->Flags();
  f.String("server-address", kDefaultServerAddress, "baremetal assist server address")
      .Bind(store, "ASSIST_CLIENT_SERVER_ADDRESS");
  f.String("instance-id", "", "assist instance id").Bind(store, "ASSIST_CLIENT_INSTANCE_ID");
  f.String("assist-id", "", "assist id").Bind(store, "ASSIST_CLIENT_ASSIST_ID");
  f.String("ak", "", "assist access key").Bind(store, "ASSIST_CLIENT_ACCESSKEY");
  f.String("sk", "", "assist secret key").Bind(store, "ASSIST_CLIENT_SECRETKEY");
  // The default, 4, is info in the level list of the help text.
  f.Uint32("log-level", 4, "log level, 0=panic, 1=fatal, 2=error, 3=warn, 4=info, 5=debug, 6=trace")
      .Bind(store, "ASSIST_CLIENT_LOG_LEVEL");
  f.String("log-dir", "", "log dir").Bind(store, "ASSIST_CLIENT_LOG_DIR");
  // The help text shows these defaults as 168h0m0s and 24h0m0s.
  f.Duration("log-age", 168h, "log age").Bind(store, "ASSIST_CLIENT_LOG_AGE");
  f.Duration("log-rotation", 24h, "log rotation").Bind(store, "ASSIST_CLIENT_LOG_ROTATION");
  f.Duration("crontab-update-interval", 1min, "plugin crontab rules update interval")
      .Bind(store, "ASSIST_CLIENT_CRONTAB_UPDATE_INTERVAL");
  f.Duration("plugin-check-interval", 1min, "plugin check interval")
      .Bind(store, "ASSIST_CLIENT_PLUGIN_CHECK_INTERVAL");

  cmd->SetPreRun([](util::cli::Command&, const std::vector<std::string>&) -> util::Status {
    // The lock object is stored in the file-scope optional, so it stays alive and open after the
    // pre-run returns. Its file is "lock" in the current directory, which in the agent tests is
    // the binary's bin directory.
    instanceLock.emplace(util::NewFileLock(util::JoinPath({util::GetCurrentDir(), "lock"})));
    // When the lock is already held, the error surfaces as "Error: resource temporarily
    // unavailable" with usage, and the exit status is 1.
    return instanceLock->Lock();
  });
  // The store is captured by reference and read only when the run starts, after the config file
  // and environment have been applied.
  cmd->SetRun([&store](util::cli::Command&, const std::vector<std::string>&) -> util::Status {
    log::InitLogging(store.GetString("ASSIST_CLIENT_LOG_DIR"), "vornik-baremetal-assist-client",
                     store.GetUint32("ASSIST_CLIENT_LOG_LEVEL"),
                     store.GetDuration("ASSIST_CLIENT_LOG_AGE"),
                     store.GetDuration("ASSIST_CLIENT_LOG_ROTATION"));
    worker::NewWorker(
        store.GetString("ASSIST_CLIENT_SERVER_ADDRESS"),
        store.GetString("ASSIST_CLIENT_INSTANCE_ID"), store.GetString("ASSIST_CLIENT_ASSIST_ID"),
        store.GetString("ASSIST_CLIENT_ACCESSKEY"), store.GetString("ASSIST_CLIENT_SECRETKEY"))
        ->Init()
        .Run();
    return util::Ok();
  });
  return cmd;
}

}  // namespace vornik::cmd
