#include "pkg/util/http/http.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "pkg/util/http/url.h"
#include "pkg/util/path.h"
#include "pkg/version/version.h"

namespace vornik::util::http {
namespace {

std::mutex shared_mu;                         // guards the two below
std::optional<ClientOptions> shared_options;  // trust decided at start-up
std::optional<Client> shared_client;          // built on first use

// The trust source is decided now: the CA file when it can be read, else the
// system store.
ClientOptions SharedOptions() {
  ClientOptions options;
  options.tls.ca_file = GetWorkSpace() + "/config/ca.pem";
  options.tls.trust =
      ::access(options.tls.ca_file.c_str(), R_OK) == 0 ? Trust::kCaFile : Trust::kSystem;
  options.timeout = std::chrono::seconds(10);
  return options;
}

Client MakeSharedClient() {
  if (!shared_options) shared_options = SharedOptions();
  auto client = Client::Create(*shared_options);
  if (client) return std::move(*client);
  // Without a client certificate only an unusable system store can fail here;
  // an empty trust set then makes every request fail verification.
  ClientOptions empty;
  empty.tls.trust = Trust::kCaFile;
  empty.tls.ca_file = "/dev/null";
  auto fallback = Client::Create(empty);
  if (!fallback) std::abort();
  return std::move(*fallback);
}

}  // namespace

// Loading the trust store costs tens of milliseconds, so the client itself is
// built on first use; commands that never send a request don't pay for it.
void InitSharedClient() {
  UserAgent();
  std::lock_guard lock(shared_mu);
  if (!shared_options) shared_options = SharedOptions();
}

void SetSharedClient(Client client) {
  std::lock_guard lock(shared_mu);
  shared_client = std::move(client);
}

Client SharedClient() {
  std::lock_guard lock(shared_mu);
  if (!shared_client) shared_client = MakeSharedClient();
  return *shared_client;
}

const std::string& UserAgent() {
  static const std::string agent = "linux_amd64/" + version::GetVersion();
  return agent;
}

HttpClient::HttpClient(Client cli, std::string address, std::string method)
    : cli_(std::move(cli)), address_(std::move(address)), method_(std::move(method)) {
  headers_["User-Agent"] = UserAgent();
}

HttpClient HttpClient::NewHttpResquest(std::string address, std::string method) {
  return HttpClient(SharedClient(), std::move(address), std::move(method));
}

HttpClient NewHttpResquest(std::string address, std::string method) {
  return HttpClient::NewHttpResquest(std::move(address), std::move(method));
}

HttpClient& HttpClient::WithBody(std::optional<std::string> body) {
  if (body) r_ = std::move(body);
  return *this;
}

HttpClient& HttpClient::WithHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& [key, value] : headers) headers_[key] = value;
  return *this;
}

HttpClient& HttpClient::WithQuery(const std::map<std::string, std::string>& querys) {
  address_ += "?" + EncodeQuery(querys);
  return *this;
}

Result<std::string> HttpClient::Do() {
  Request request{method_, address_, {}, r_};
  for (const auto& [key, value] : headers_) {
    std::string name = CanonicalHeaderKey(key);
    bool replaced = false;
    for (auto& header : request.headers) {
      if (header.first == name) {
        header.second = value;
        replaced = true;
      }
    }
    if (!replaced) request.headers.emplace_back(std::move(name), value);
  }
  VORNIK_ASSIGN_OR_RETURN(Response response, cli_.Do(request));
  return std::move(response.body);
}

}  // namespace vornik::util::http
