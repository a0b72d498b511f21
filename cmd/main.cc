// vornik-baremetal-assist-client: registers this host with the assist server
// and runs the worker that executes its tasks and plugins.
#include "cmd/root.h"
#include "extkeeper/pkg/server/installed.h"
#include "pkg/util/host.h"
#include "pkg/util/http/http.h"
#include "pkg/util/signal.h"
#include "pkg/worker/task.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked mask.
  vornik::util::BlockShutdownSignals();
  vornik::util::InitOSName();
  vornik::util::http::InitSharedClient();
  vornik::extkeeper::InitInstalledPlugin();  // ends the process with status 2 on failure
  vornik::worker::InitTaskModule();
  return vornik::cmd::Execute(argc, argv);
}
