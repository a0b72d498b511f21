// Plain download of a URL into a file, streamed: the body is never held in
// memory.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/util/http/resolver.h"
#include "pkg/util/status.h"

namespace vornik::util::http {

struct DownloadOptions {
  // The download fails when no byte arrives for this long (connecting included).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  int max_redirects = 10;
  // Null: SystemResolver().
  std::shared_ptr<Resolver> resolver;
};

// GETs url with the system trust store, honouring http_proxy / https_proxy /
// no_proxy (HTTPS through an HTTP CONNECT tunnel; loopback hosts never go
// through a proxy) and following redirects. Only after the answer head has
// arrived is filepath created (mode 0666 before umask) or truncated; symbolic
// links are not followed. The status is not examined: an error page is
// written like any other body.
Status HttpDownload(const std::string& url, const std::string& filepath);
Status HttpDownload(const std::string& url, const std::string& filepath,
                    const DownloadOptions& options);

}  // namespace vornik::util::http
