// One HTTP/1.1 connection, plain or TLS, optionally tunnelled through a proxy.
// Every blocking step ends at the deadline last given to SetDeadline. Used by
// one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/http/resolver.h"
#include "pkg/util/http/tls.h"
#include "pkg/util/http/url.h"
#include "pkg/util/status.h"

namespace vornik::util::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ResponseHead {
  int status = 0;
  Headers headers;
  // The first value of a header, names compared case-insensitively; empty when absent.
  std::string Get(std::string_view name) const;
};

class Connection {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Connects to target's host and port, or to proxy and then (for https)
  // through an HTTP CONNECT tunnel; for https performs the handshake with
  // SNI, chain and host name verification (IP SANs for literal hosts).
  // tls may be null for plain http.
  static Result<std::unique_ptr<Connection>> Open(const Url& target,
                                                  const std::optional<Url>& proxy,
                                                  std::shared_ptr<const TlsContext> tls,
                                                  Resolver& resolver, TimePoint deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void SetDeadline(TimePoint deadline);

  // Writes one request. headers are sent as given (names unchanged);
  // a body gets a matching Content-Length.
  Status WriteRequest(const std::string& method, const std::string& target, const Headers& headers,
                      const std::optional<std::string>& body);

  // Reads the status line and the header block of the answer. On failure,
  // *nothing_received tells whether not a single byte of it had arrived.
  Result<ResponseHead> ReadHead(bool* nothing_received);

  // Reads the next part of the body into buf (at most size bytes); 0 means
  // the body is complete.
  Result<std::size_t> ReadBody(char* buf, std::size_t size);

  // True once the whole answer has been read and both sides allow another
  // request on this connection.
  bool Reusable() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornik::util::http
