// The process-wide HTTP client and the request object through which the poll
// and the catalogue request are built and sent.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "pkg/util/http/client.h"
#include "pkg/util/status.h"

namespace vornik::util::http {

// Sets up the shared client once, at program start: trust = the certificates of
// GetWorkSpace()/config/ca.pem when that file exists and can be read, else the
// system trust store (decided here; the certificates are loaded on first use);
// 10-second deadline; no proxy. Also fixes UserAgent().
void InitSharedClient();

// Replaces the shared client; for start-up code and tests only, before other
// threads send requests.
void SetSharedClient(Client client);

// The shared client (set up by InitSharedClient on first use if needed).
Client SharedClient();

// "linux_amd64/" + the build's version text, computed once.
const std::string& UserAgent();

// A request object. Not safe for use by two threads at once; the client it
// sends through is.
class HttpClient {
 public:
  // The shared client, the address and method, no body, and the single header
  // "User-Agent" = UserAgent().
  static HttpClient NewHttpResquest(std::string address, std::string method);

  // A given body replaces the earlier one; nullopt leaves it unchanged.
  HttpClient& WithBody(std::optional<std::string> body);
  // Copies every entry, replacing entries with exactly the same key.
  HttpClient& WithHeaders(const std::map<std::string, std::string>& headers);
  // Appends "?" and the form-encoded table (EncodeQuery) to the address, always.
  HttpClient& WithQuery(const std::map<std::string, std::string>& querys);

  // Sends the request with header names in canonical form and returns the
  // whole answer body, whatever its status.
  Result<std::string> Do();

  const std::string& address() const { return address_; }
  const std::string& method() const { return method_; }
  const std::map<std::string, std::string>& headers() const { return headers_; }
  const std::optional<std::string>& body() const { return r_; }

 private:
  HttpClient(Client cli, std::string address, std::string method);

  Client cli_;
  std::string address_;
  std::string method_;
  std::optional<std::string> r_;
  std::map<std::string, std::string> headers_;
};

HttpClient NewHttpResquest(std::string address, std::string method);

// The build-time ServiceAddress when set, else the configuration value
// ASSIST_CLIENT_SERVER_ADDRESS read now. No slash is added or removed.
std::string GetServerHost();
// GetServerHost() + "/poll".
std::string GetPoll();
// GetServerHost() + "/plugin/v1/subscriptions/default/resourceGroups/default/zones/default/list".
std::string GetPluginListService();

}  // namespace vornik::util::http
