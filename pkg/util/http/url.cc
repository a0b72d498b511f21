/*
 * Turns absolute http and https URL text into a Url of scheme, host, port and target, and builds
 * the small text forms the HTTP layer sends: form-encoded queries and canonical header names.
 * ParseUrl splits the text at "://", drops any fragment, separates the authority from the path and
 * query, unwraps a bracketed IPv6 host and fills in the scheme's default port. ResolveReference
 * hands absolute and scheme-relative locations back to ParseUrl, and otherwise copies the base and
 * rewrites only its target. IsUnreserved is shared by query escaping and by the header token
 * check, so changing it changes both.
 */
#include "pkg/util/http/url.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

namespace vornik::util::http {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Appends each byte of in to out: unreserved bytes as they are, a space as '+', and every other
// byte as '%' plus two upper-case hex digits. For example '&' (0x26) becomes "%26", and a literal
// '+' becomes "%2B", so it cannot be confused with an encoded space.
void AppendEscaped(std::string& out, std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // c is unsigned char, so c >> 4 and c & 0xf both fall in 0..15 and always index inside kHex.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
}

// Characters allowed in a header field name (RFC 9110 token).
bool IsTokenChar(unsigned char c) {
  // Letters, digits and "-", "_", ".", "~" come from IsUnreserved; only the remaining token
  // punctuation is listed below.
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '^':
    case '`':
    case '|':
      return true;
    default:
      return false;
  }
}

// Keeps path up to and including its last '/', so "/dir/file" gives "/dir/"; a path with no slash
// gives "/".
std::string_view StripDotSegmentsBase(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash + 1);
}

}  // namespace

std::string Url::HostPort() const {
  // ParseUrl stores IPv6 hosts without brackets, and a colon in host marks one, so the brackets
  // are restored here: host "::1" with port 9 gives "[::1]:9".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return out + ":" + std::to_string(port);
}

std::string Url::Origin() const { return scheme + "://" + HostPort(); }

Result<Url> ParseUrl(std::string_view raw) {
  Url url;
  // Only the first "://" splits off the scheme; text without it, such as "example.com/poll", fails
  // here.
  auto sep = raw.find("://");
  if (sep == std::string_view::npos)
    return MakeError("parse \"" + std::string(raw) + "\": missing scheme");
  // The scheme is lower-cased before the check, so "HTTPS" is accepted and stored as "https".
  for (char c : raw.substr(0, sep))
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (url.scheme != "http" && url.scheme != "https") {
    return MakeError("unsupported protocol scheme \"" + url.scheme + "\"");
  }
  std::string_view rest = raw.substr(sep + 3);
  // The fragment is cut before the authority is split, so a '/', '?' or '@' inside the fragment
  // has no effect.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view target = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  if (authority.find('@') != std::string_view::npos) {
    return MakeError("parse \"" + std::string(raw) + "\": user information is not supported");
  }
  std::string_view port_text;
  // A bracketed host runs up to the first ']'. Only ":port" or nothing may follow it; "[]" yields
  // an empty host, which is refused further down.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return MakeError("parse \"" + std::string(raw) + "\": missing ']' in host");
    url.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return MakeError("parse \"" + std::string(raw) + "\": invalid port");
      port_text = after.substr(1);
    }
  } else {
    // The last colon splits host from port. With no colon, substr(0, npos) takes the whole
    // authority and the port text stays empty.
    auto colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) return MakeError("http: no Host in request URL");
  // An empty port, including a trailing "h:", falls back to 443 for https and 80 for http.
  if (port_text.empty()) {
    url.port = url.scheme == "https" ? 443 : 80;
  } else {
    unsigned value = 0;
    // from_chars must consume the whole text, and the value must be 1..65535, so "x", "0" and
    // "99999" are all rejected.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return MakeError("parse \"" + std::string(raw) +
                       "\": invalid port \":" + std::string(port_text) + "\"");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  // An empty target becomes "/" and a bare query gets "/" in front ("?x=1" becomes "/?x=1");
  // "//poll" is kept as it is.
  url.target =
      target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  for (char c : url.target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return MakeError("parse \"" + std::string(raw) + "\": invalid character in URL");
    }
  }
  return url;
}

Result<Url> ResolveReference(const Url& base, std::string_view location) {
  // A location containing "://" anywhere is parsed on its own, without reference to base.
  if (location.find("://") != std::string_view::npos) return ParseUrl(location);
  if (location.starts_with("//")) return ParseUrl(base.scheme + ":" + std::string(location));
  Url out = base;
  if (location.starts_with("/")) {
    out.target = location;
  } else {
    // The base query is removed before taking the directory: "/dir/file?q=1" becomes "/dir/file",
    // then "/dir/", and "rel.zip" gives "/dir/rel.zip".
    std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
    out.target = std::string(StripDotSegmentsBase(path)) + std::string(location);
  }
  if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  return out;
}

// std::map iterates keys in byte order, so the output order is fixed; an empty map gives "".
std::string EncodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    if (!out.empty()) out.push_back('&');
    AppendEscaped(out, key);
    out.push_back('=');
    AppendEscaped(out, value);
  }
  return out;
}

// A name holding any non-token byte, such as a space, is returned unchanged. An empty name passes
// the loop and comes back empty.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // A letter is upper-cased only right after the start or a '-'; every other byte, a digit
  // included, clears the flag. So "x--y" gives "X--Y" and "USER-AGENT" gives "User-Agent".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool IsIpLiteral(std::string_view host) {
  // inet_pton needs a NUL-terminated string, hence the copy. buf has room for an IPv6 address (16
  // bytes) and so also for IPv4. A bracketed "[::1]" fails both calls.
  std::string text(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace vornik::util::http
