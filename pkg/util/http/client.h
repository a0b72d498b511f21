// The HTTP transport: a client with its TLS settings, one overall deadline per
// exchange and a pool of kept-alive connections. Copies share the pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "pkg/util/http/resolver.h"
#include "pkg/util/http/tls.h"
#include "pkg/util/http/transport.h"
#include "pkg/util/status.h"

namespace vornik::util::http {

// The most answer body Client::Do keeps in memory. Answers of this system are
// small JSON documents; a larger or endless one fails the request instead of
// growing the process. Downloads stream to a file and are not bound by it.
inline constexpr std::size_t kMaxAnswerBody = std::size_t{16} << 20;

struct ClientOptions {
  TlsOptions tls;
  // One deadline over resolve, connect, handshake, write and the whole read.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Idle connections kept per scheme/host/port.
  std::size_t max_idle_per_origin = 2;
  // Null: SystemResolver().
  std::shared_ptr<Resolver> resolver;
};

struct Request {
  std::string method;
  std::string url;
  Headers headers;  // sent with their names unchanged
  std::optional<std::string> body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// Thread-safe; connections go straight to the server (no proxy).
class Client {
 public:
  // Fails when the TLS settings cannot be loaded (see TlsContext::Create).
  static Result<Client> Create(ClientOptions options);

  // Sends the request and reads the whole answer; the status is not examined.
  // An answer body over kMaxAnswerBody fails the request. Errors read
  // `Post "<url>": <reason>`. A kept-alive connection that turns
  // out closed before any byte of the answer arrived is replaced by a fresh
  // one, once.
  Result<Response> Do(const Request& request) const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The registration's client: mutual TLS with trust = the CA file only.
Result<Client> MakeMutualTlsClient(const std::string& caFile, const std::string& certFile,
                                   const std::string& keyFile,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// "Post" for "POST": the method as it starts an error text.
std::string MethodWord(const std::string& method);

}  // namespace vornik::util::http
