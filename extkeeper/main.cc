// extkeeper: lists, installs, updates, removes, checks and runs the plugins of
// this host.
#include "extkeeper/cmd/root.h"
#include "extkeeper/pkg/server/installed.h"
#include "pkg/util/host.h"
#include "pkg/util/http/http.h"

int main(int argc, char** argv) {
  vornik::util::InitOSName();
  vornik::util::http::InitSharedClient();
  vornik::extkeeper::InitInstalledPlugin();  // ends the process with status 2 on failure
  return vornik::extkeeper::cmd::Execute(argc, argv);
}
