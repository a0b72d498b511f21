// Host name resolution behind a small interface: the dynamic build asks the C
// library (getaddrinfo, NSS included); the static build uses c-ares, which
// reads /etc/hosts and /etc/resolv.conf itself.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/status.h"

namespace vornik::util::http {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Numeric addresses (IPv4 dotted quads or IPv6 literals) of host, in the
  // order to try them. Gives up with an error at deadline. Thread-safe.
  virtual Result<std::vector<std::string>> Resolve(
      const std::string& host, std::chrono::steady_clock::time_point deadline) = 0;
};

// The resolver of this build. Literal IP addresses are returned as they are,
// without a lookup. Lives for the whole process.
std::shared_ptr<Resolver> SystemResolver();

}  // namespace vornik::util::http
