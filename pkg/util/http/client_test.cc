#include "pkg/util/http/client.h"

#include <gtest/gtest.h>

#include <optional>

#include "pkg/util/http/http.h"
#include "pkg/util/http/testing/certs.h"
#include "pkg/util/http/testing/test_server.h"
#include "pkg/util/testing/testing.h"

namespace vornik::util::http {
namespace {

using testing::ServerReply;
using testing::ServerRequest;
using testing::TestServer;
using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vornik::testing::TempDir();
    auto certs = testing::MakeTestCerts(dir_->path());
    ASSERT_TRUE(certs.has_value()) << certs.error().message();
    certs_ = *certs;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static TestServer::Options Tls(const std::string& cert, const std::string& key,
                                 const std::string& client_ca = "") {
    return TestServer::Options{true, cert, key, client_ca};
  }

  static Client CaClient(const std::string& ca_file, std::chrono::milliseconds timeout = 10s) {
    ClientOptions options;
    options.tls = TlsOptions{Trust::kCaFile, ca_file, {}, {}};
    options.timeout = timeout;
    auto client = Client::Create(options);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return *client;
  }

  static ServerReply Ok(const ServerRequest&) { return ServerReply{200, {}, "ok"}; }

  static inline vornik::testing::TempDir* dir_ = nullptr;
  static inline testing::TestCerts certs_;
};

TEST_F(ClientTest, HttpClientSendsCanonicalHeadersQueryAndBody) {
  TestServer server({}, [](const ServerRequest&) { return ServerReply{500, {}, R"({"code":7})"}; });
  SetSharedClient(CaClient(certs_.ca_cert));
  HttpClient req = NewHttpResquest(server.Url("/list"), "POST");
  EXPECT_EQ(req.headers(), (std::map<std::string, std::string>{{"User-Agent", UserAgent()}}));
  req.WithQuery({{"os", "linux"}, {"name", "a b"}})
      .WithHeaders({{"X-BMS-Assist-AccessKey", "ak"}, {"content-type", "application/json"}})
      .WithBody(std::string("\x00\x01payload", 9))
      .WithBody(std::nullopt);  // keeps the body
  EXPECT_EQ(req.address(), server.Url("/list?name=a+b&os=linux"));

  auto body = req.Do();
  ASSERT_OK(body);
  EXPECT_EQ(*body, R"({"code":7})");  // status 500 is not an error
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/list?name=a+b&os=linux");
  EXPECT_EQ(got[0].body, std::string("\x00\x01payload", 9));
  EXPECT_EQ(got[0].Header("X-Bms-Assist-Accesskey"), "ak");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("User-Agent"), UserAgent());
  EXPECT_EQ(got[0].Header("Content-Length"), "9");
}

TEST_F(ClientTest, WithQueryAlwaysAppendsQuestionMark) {
  HttpClient req = NewHttpResquest("http://h/p?x=1", "GET");
  req.WithQuery({});
  EXPECT_EQ(req.address(), "http://h/p?x=1?");
}

TEST_F(ClientTest, UserAgentNamesPlatform) { EXPECT_TRUE(UserAgent().starts_with("linux_amd64/")); }

TEST_F(ClientTest, TrustDecidesWhichServersAreAccepted) {
  const std::string empty_pem = dir_->WriteFile("empty.pem", "no certificates here\n");
  const std::string mixed_pem = dir_->WriteFile(
      "mixed.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                       vornik::testing::ReadFileOrDie(certs_.ca_cert));
  struct Case {
    const char* name;
    Trust trust;
    std::string ca_file;
    std::string cert, key;
    const char* host;        // replaces 127.0.0.1 in the URL when set
    const char* want_error;  // nullptr: success
  } cases[] = {
      {"issued by the CA", Trust::kCaFile, certs_.ca_cert, certs_.server_cert, certs_.server_key,
       nullptr, nullptr},
      {"by name", Trust::kCaFile, certs_.ca_cert, certs_.server_cert, certs_.server_key,
       "localhost", nullptr},
      {"other blocks skipped", Trust::kCaFile, mixed_pem, certs_.server_cert, certs_.server_key,
       nullptr, nullptr},
      {"not issued by the CA", Trust::kCaFile, certs_.ca_cert, certs_.other_server_cert,
       certs_.other_server_key, nullptr, "certificate"},
      {"CA file without certificates", Trust::kCaFile, empty_pem, certs_.server_cert,
       certs_.server_key, nullptr, "certificate"},
      {"wrong IP", Trust::kCaFile, certs_.ca_cert, certs_.wrong_name_cert, certs_.wrong_name_key,
       nullptr, "certificate"},
      {"wrong host name", Trust::kCaFile, certs_.ca_cert, certs_.wrong_name_cert,
       certs_.wrong_name_key, "localhost", "certificate"},
      {"missing CA file falls back to the system", Trust::kCaFileOrSystem, dir_->Join("absent.pem"),
       certs_.server_cert, certs_.server_key, nullptr, "certificate"},
      {"readable CA file replaces the system", Trust::kCaFileOrSystem, certs_.ca_cert,
       certs_.server_cert, certs_.server_key, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(Tls(c.cert, c.key), Ok);
    ClientOptions options;
    options.tls = TlsOptions{c.trust, c.ca_file, {}, {}};
    auto client = Client::Create(options);
    ASSERT_OK(client);
    std::string url = server.Url("/");
    if (c.host != nullptr) url.replace(url.find("127.0.0.1"), 9, c.host);
    auto response = client->Do(Request{"GET", url, {}, std::nullopt});
    if (c.want_error == nullptr) {
      ASSERT_OK(response);
      EXPECT_EQ(response->body, "ok");
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_NE(response.error().message().find(c.want_error), std::string::npos)
          << response.error().message();
      EXPECT_TRUE(response.error().message().starts_with("Get \"" + url + "\": "))
          << response.error().message();
    }
  }
}

TEST_F(ClientTest, CaFileOnlyFailsWhenUnreadable) {
  ClientOptions options;
  options.tls = TlsOptions{Trust::kCaFile, dir_->Join("absent.pem"), {}, {}};
  EXPECT_FALSE(Client::Create(options).has_value());
}

TEST_F(ClientTest, MutualTls) {
  TestServer server(Tls(certs_.server_cert, certs_.server_key, certs_.ca_cert), Ok);

  auto mutual = MakeMutualTlsClient(certs_.ca_cert, certs_.client_cert, certs_.client_key);
  ASSERT_OK(mutual);
  auto response = mutual->Do(Request{"POST", server.Url("/register"), {}, std::string("x")});
  ASSERT_OK(response);
  EXPECT_EQ(response->body, "ok");

  auto anonymous = CaClient(certs_.ca_cert).Do(Request{"POST", server.Url("/register"), {}, "x"});
  EXPECT_FALSE(anonymous.has_value());
}

TEST_F(ClientTest, MutualTlsSetupErrors) {
  auto mismatched = MakeMutualTlsClient(certs_.ca_cert, certs_.client_cert, certs_.server_key);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_NE(mismatched.error().message().find("key values mismatch"), std::string::npos)
      << mismatched.error().message();

  EXPECT_FALSE(MakeMutualTlsClient(certs_.ca_cert, dir_->Join("absent.pem"), certs_.client_key));
  EXPECT_FALSE(
      MakeMutualTlsClient(dir_->Join("absent.pem"), certs_.client_cert, certs_.client_key));
  const std::string not_pem = dir_->WriteFile("not.pem", "garbage\n");
  EXPECT_FALSE(MakeMutualTlsClient(certs_.ca_cert, not_pem, certs_.client_key));
}

TEST_F(ClientTest, DeadlineCoversWaitingForTheAnswer) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TestServer server(tls ? Tls(certs_.server_cert, certs_.server_key) : TestServer::Options{},
                      [](const ServerRequest&) { return ServerReply{.hang = true}; });
    auto response = CaClient(certs_.ca_cert, 200ms).Do(Request{"GET", server.Url("/"), {}, {}});
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().message().find("timeout"), std::string::npos)
        << response.error().message();
  }
}

TEST_F(ClientTest, DeadlineCoversAHalfSentBody) {
  TestServer server(
      {}, [](const ServerRequest&) { return ServerReply{.body = "part", .stall = true}; });
  auto response = CaClient(certs_.ca_cert, 200ms).Do(Request{"GET", server.Url("/"), {}, {}});
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message().find("timeout"), std::string::npos);
}

TEST_F(ClientTest, AnswerBodyIsCappedAtTheLimit) {
  struct Case {
    const char* name;
    ServerReply reply;
    bool ok;
  } cases[] = {
      {"exactly the limit", ServerReply{.pattern_bytes = kMaxAnswerBody}, true},
      {"announced over the limit", ServerReply{.pattern_bytes = kMaxAnswerBody + 1}, false},
      {"unannounced, exactly the limit",
       ServerReply{.pattern_bytes = kMaxAnswerBody, .unsized = true}, true},
      {"unannounced, over the limit",
       ServerReply{.pattern_bytes = kMaxAnswerBody + 1, .unsized = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({}, [&c](const ServerRequest&) { return c.reply; });
    auto client = CaClient(certs_.ca_cert, 60s);
    auto response = client.Do(Request{"POST", server.Url("/poll"), {}, std::string("x")});
    if (c.ok) {
      ASSERT_OK(response);
      ASSERT_EQ(response->body.size(), kMaxAnswerBody);
      EXPECT_EQ(response->body[kMaxAnswerBody - 1], TestServer::PatternByte(kMaxAnswerBody - 1));
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().message(),
                "Post \"" + server.Url("/poll") +
                    "\": read: answer body exceeds the limit of 16 MiB");
    }
  }
  // The request object sends through the same client.
  TestServer server({}, [](const ServerRequest&) {
    return ServerReply{.pattern_bytes = kMaxAnswerBody + 1, .unsized = true};
  });
  SetSharedClient(CaClient(certs_.ca_cert, 60s));
  auto body = NewHttpResquest(server.Url("/list"), "GET").Do();
  ASSERT_FALSE(body.has_value());
  EXPECT_NE(body.error().message().find("limit of 16 MiB"), std::string::npos);
}

TEST_F(ClientTest, ConnectionsAreReused) {
  struct Case {
    const char* name;
    ServerReply first;
    int want_connections;
  } cases[] = {
      {"kept alive", ServerReply{.body = "1"}, 1},
      {"closed by announcement", ServerReply{.body = "1", .close = true}, 2},
      // The reused connection fails before any byte arrives: sent again, once.
      {"closed silently", ServerReply{.body = "1", .drop = true}, 2},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " https" : " http"));
      int calls = 0;
      TestServer server(
          tls ? Tls(certs_.server_cert, certs_.server_key) : TestServer::Options{},
          [&](const ServerRequest&) { return ++calls == 1 ? c.first : ServerReply{.body = "2"}; });
      Client client = CaClient(certs_.ca_cert);
      auto one = client.Do(Request{"POST", server.Url("/poll"), {}, std::string("a")});
      ASSERT_OK(one);
      EXPECT_EQ(one->body, "1");
      auto two = client.Do(Request{"POST", server.Url("/poll"), {}, std::string("b")});
      ASSERT_OK(two);
      EXPECT_EQ(two->body, "2");
      EXPECT_EQ(server.connections(), c.want_connections);
    }
  }
}

TEST_F(ClientTest, UnreachableAndMalformedAddresses) {
  int port;
  {
    TestServer gone({}, Ok);
    port = gone.port();
  }
  Client client = CaClient(certs_.ca_cert);
  const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/poll";
  auto response = client.Do(Request{"POST", refused, {}, std::string("x")});
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().message().starts_with("Post \"" + refused + "\": dial tcp"))
      << response.error().message();

  EXPECT_FALSE(client.Do(Request{"GET", "127.0.0.1/poll", {}, {}}).has_value());
  auto unknown = client.Do(Request{"GET", "http://no-such-host.invalid/", {}, {}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message().find("lookup no-such-host.invalid"), std::string::npos)
      << unknown.error().message();
}

}  // namespace
}  // namespace vornik::util::http
