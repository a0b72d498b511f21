// URL parsing and the small text encodings of the HTTP layer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace vornik::util::http {

// The parts of an absolute http:// or https:// URL that a request needs.
struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" when the URL has none

  // "host:port" with brackets around IPv6 literals, for the Host and CONNECT lines.
  std::string HostPort() const;
  // "scheme://host:port": the key of the connection pool.
  std::string Origin() const;
};

// Parses an absolute URL; fails on other schemes, an empty host or a bad port.
// A fragment is dropped; user information is refused.
Result<Url> ParseUrl(std::string_view url);

// Resolves a redirect Location (absolute, scheme-relative, absolute path or
// relative path) against the URL that answered with it.
Result<Url> ResolveReference(const Url& base, std::string_view location);

// HTML form encoding: entries in key order, key=value pairs joined by "&",
// bytes other than ALPHA / DIGIT / "-" "_" "." "~" percent-escaped in upper-case
// hex, a space written as "+".
std::string EncodeQuery(const std::map<std::string, std::string>& values);

// Canonical header name: the first letter and each letter after '-' upper case,
// all other letters lower case ("x-bms-assist-accesskey" -> "X-Bms-Assist-Accesskey").
std::string CanonicalHeaderKey(std::string_view name);

// True for an IPv4 dotted quad or an IPv6 literal (without brackets).
bool IsIpLiteral(std::string_view host);

}  // namespace vornik::util::http
