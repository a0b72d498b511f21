#include "pkg/util/http/download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "pkg/util/fd.h"
#include "pkg/util/http/http.h"
#include "pkg/util/http/transport.h"
#include "pkg/util/http/url.h"

namespace vornik::util::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsLoopback(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(v6, kLoopback, 16) == 0;
  }
  return false;
}

// host inside the address block "ip/bits".
bool InCidr(const std::string& host, std::string_view cidr) {
  auto slash = cidr.find('/');
  std::string ip(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char net[16], addr[16];
  int family = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  int size = family == AF_INET ? 4 : 16;
  if (inet_pton(family, ip.c_str(), net) != 1 || inet_pton(family, host.c_str(), addr) != 1)
    return false;
  if (bits < 0 || bits > size * 8) return false;
  for (int i = 0; i < size && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((net[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

// no_proxy: comma-separated entries; "*" matches everything, "a.b" matches
// a.b and its subdomains, ".a.b" only subdomains, IPs and CIDR blocks match
// literal hosts; an entry with ":port" matches that port only.
bool Bypassed(const Url& url, const std::string& no_proxy) {
  std::string host = Lower(url.host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    std::string entry = Lower(no_proxy.substr(start, comma - start));
    start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (InCidr(host, entry)) return true;
      continue;
    }
    if (!entry.empty() && entry.front() == '[') {
      auto close = entry.find(']');
      std::string port = close + 1 < entry.size() ? entry.substr(close + 2) : "";
      if (entry.substr(1, close - 1) == host &&
          (port.empty() || port == std::to_string(url.port))) {
        return true;
      }
      continue;
    }
    std::string port;
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      port = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!port.empty() && port != std::to_string(url.port)) continue;
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.front() == '.') {
      if (host.ends_with(entry)) return true;
    } else if (host == entry || host.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<Url>> ProxyFor(const Url& url) {
  if (IsLoopback(url.host)) return std::nullopt;
  std::string proxy =
      url.scheme == "https" ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || Bypassed(url, Env("NO_PROXY", "no_proxy"))) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto parsed = ParseUrl(proxy);
  if (!parsed || parsed->scheme != "http") {
    return MakeError("proxyconnect tcp: unsupported proxy address \"" + proxy + "\"");
  }
  return std::optional<Url>(*parsed);
}

std::string DurationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

Status WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write " + path, errno);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Ok();
}

}  // namespace

Status HttpDownload(const std::string& url, const std::string& filepath) {
  return HttpDownload(url, filepath, DownloadOptions{});
}

Status HttpDownload(const std::string& url, const std::string& filepath,
                    const DownloadOptions& options) {
  auto resolver = options.resolver ? options.resolver : SystemResolver();
  std::string current_text = url;
  auto fail = [&](const std::string& why) {
    // A deadline that passed here always means the peer went quiet.
    bool idle = why.find("timeout exceeded") != std::string::npos ||
                why.find("i/o timeout") != std::string::npos;
    return MakeError("Get \"" + current_text + "\": " +
                     (idle ? "no data received for " + DurationText(options.idle_timeout) : why));
  };
  auto current = ParseUrl(url);
  if (!current) return fail(current.error().message());
  auto tls = TlsContext::Create(TlsOptions{Trust::kSystem, {}, {}, {}});
  if (!tls) return fail(tls.error().message());

  for (int redirects = 0;; ++redirects) {
    auto proxy = ProxyFor(*current);
    if (!proxy) return fail(proxy.error().message());
    auto conn = Connection::Open(*current, *proxy, *tls, *resolver,
                                 SteadyClock::now() + options.idle_timeout);
    if (!conn) return fail(conn.error().message());
    // Plain http through a proxy names the whole URL in the request line.
    bool absolute = proxy->has_value() && current->scheme == "http";
    std::string host = current->HostPort();
    if ((current->scheme == "http" && current->port == 80) ||
        (current->scheme == "https" && current->port == 443)) {
      host = host.substr(0, host.rfind(':'));
    }
    Headers headers = {{"Host", host}, {"User-Agent", UserAgent()}};
    (*conn)->SetDeadline(SteadyClock::now() + options.idle_timeout);
    auto written = (*conn)->WriteRequest(
        "GET", absolute ? "http://" + current->HostPort() + current->target : current->target,
        headers, std::nullopt);
    if (!written) return fail(written.error().message());
    (*conn)->SetDeadline(SteadyClock::now() + options.idle_timeout);
    auto head = (*conn)->ReadHead(nullptr);
    if (!head) return fail(head.error().message());

    int status = head->status;
    std::string location = head->Get("Location");
    if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        !location.empty()) {
      auto next = ResolveReference(*current, location);
      if (!next) return fail(next.error().message());
      current_text = next->scheme + "://" + next->HostPort() + next->target;
      if (redirects + 1 > options.max_redirects) {
        return fail("stopped after " + std::to_string(options.max_redirects) + " redirects");
      }
      current = std::move(next);
      continue;
    }

    UniqueFd fd(
        ::open(filepath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return ErrnoError("open " + filepath, errno);
    std::vector<char> buf(64 * 1024);
    for (;;) {
      (*conn)->SetDeadline(SteadyClock::now() + options.idle_timeout);
      auto n = (*conn)->ReadBody(buf.data(), buf.size());
      if (!n) return fail(n.error().message());
      if (*n == 0) break;
      VORNIK_TRY(WriteAll(fd.get(), buf.data(), *n, filepath));
    }
    if (::close(fd.release()) != 0) return ErrnoError("close " + filepath, errno);
    return Ok();
  }
}

}  // namespace vornik::util::http
