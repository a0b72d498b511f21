/*
 * Table tests for the URL helpers: form encoding and its key order, header name canonicalization,
 * splitting URLs into parts, the inputs that must be refused, and resolving each redirect form
 * against one base URL.
 */
#include "pkg/util/http/url.h"

#include <gtest/gtest.h>

#include "pkg/util/testing/testing.h"

namespace vornik::util::http {
namespace {

// Checks escaping of reserved punctuation, that "~_.-" pass through, that a space becomes '+',
// that each multibyte byte is escaped on its own, and that keys are sorted by byte value.
TEST(EncodeQuery, FormEncodingInKeyOrder) {
  struct Case {
    std::map<std::string, std::string> values;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"os", "linux"}, {"name", "a b"}}, "name=a+b&os=linux"},
      {{{"name", ""}, {"arch", "amd64"}}, "arch=amd64&name="},
      {{{"k", "a&b=c/d?e+f%~_.-"}}, "k=a%26b%3Dc%2Fd%3Fe%2Bf%25~_.-"},
      {{{"B", "1"}, {"a", "2"}}, "B=1&a=2"},  // byte order: upper case first
      {{{"n", "\xe4\xb8\xad"}}, "n=%E4%B8%AD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeQuery(c.values), c.want);
  }
}

// "bad header" holds a space, which is not a token byte, so it comes back untouched.
TEST(CanonicalHeaderKey, UpperAfterHyphen) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"X-BMS-Assist-AccessKey", "X-Bms-Assist-Accesskey"},
      {"content-type", "Content-Type"},
      {"USER-AGENT", "User-Agent"},
      {"x--y", "X--Y"},
      {"bad header", "bad header"},  // not a token: left alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

// Covers the default ports, a mixed-case scheme with a target that starts with "//", a dropped
// fragment, a query with no path, and a bracketed IPv6 host.
TEST(ParseUrl, Parts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
  } cases[] = {
      {"https://example.com", "https", "example.com", 443, "/"},
      {"http://example.com", "http", "example.com", 80, "/"},
      {"HTTPS://h:8443//poll", "https", "h", 8443, "//poll"},
      {"http://h/list?a=1&b=2#frag", "http", "h", 80, "/list?a=1&b=2"},
      {"http://h?x=1", "http", "h", 80, "/?x=1"},
      {"https://[::1]:9/p", "https", "::1", 9, "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = ParseUrl(c.in);
    ASSERT_OK(url);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
  // HostPort puts back the brackets that ParseUrl removed from the IPv6 host.
  EXPECT_EQ(ParseUrl("https://[::1]:9/p")->HostPort(), "[::1]:9");
}

// In order: no "://" (two cases), an unsupported scheme, an empty host (two cases), port 0, a port
// above 65535, a non-numeric port, user information, and a space in the target.
TEST(ParseUrl, Rejects) {
  for (const char* bad :
       {"", "example.com/poll", "ftp://h/", "http://", "http://:80/", "http://h:0/",
        "http://h:99999/", "http://h:x/", "http://u:p@h/", "http://h/a b"}) {
    EXPECT_FALSE(ParseUrl(bad).has_value()) << bad;
  }
}

TEST(ResolveReference, Forms) {
  // The base has a non-default port and a query; relative resolution must keep the port and drop
  // the query.
  auto base = ParseUrl("https://h:8443/dir/file?q=1");
  ASSERT_OK(base);
  struct Case {
    const char* location;
    const char* want_origin;
    const char* want_target;
  } cases[] = {
      {"http://other/x", "http://other:80", "/x"},
      {"//cdn:9/y", "https://cdn:9", "/y"},
      {"/abs?z=2", "https://h:8443", "/abs?z=2"},
      {"rel.zip", "https://h:8443", "/dir/rel.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto url = ResolveReference(*base, c.location);
    ASSERT_OK(url);
    EXPECT_EQ(url->Origin(), c.want_origin);
    EXPECT_EQ(url->target, c.want_target);
  }
}

}  // namespace
}  // namespace vornik::util::http
