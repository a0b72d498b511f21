// Kept apart from the request object so that only programs asking for the
// server address link the configuration store.
#include "pkg/util/config/store.h"
#include "pkg/util/http/http.h"

#ifndef VORNIK_SERVICE_ADDRESS
#define VORNIK_SERVICE_ADDRESS ""
#endif

namespace vornik::util::http {

std::string GetServerHost() {
  static const std::string service_address = VORNIK_SERVICE_ADDRESS;
  if (!service_address.empty()) return service_address;
  return config::Default().GetString("ASSIST_CLIENT_SERVER_ADDRESS");
}

std::string GetPoll() { return GetServerHost() + "/poll"; }

std::string GetPluginListService() {
  return GetServerHost() +
         "/plugin/v1/subscriptions/default/resourceGroups/default/zones/default/list";
}

}  // namespace vornik::util::http
