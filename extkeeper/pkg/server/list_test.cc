/*
 * Tests the catalogue request, reply handling, local look-up and table rendering against a local
 * test server and a temporary install tree. The fixture points the program's file location into
 * one temporary directory for the whole suite. It also empties the store of the test records
 * before each test. Serve configures the server address so that getOnlinePlugin reaches the test
 * server.
 */
#include "extkeeper/pkg/server/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extkeeper/pkg/server/installed.h"
#include "pkg/util/config/store.h"
#include "pkg/util/http/testing/test_server.h"
#include "pkg/util/path.h"
#include "pkg/util/testing/testing.h"
#include "pkg/version/version.h"

namespace vornik::extkeeper {
namespace {

using util::http::testing::ServerReply;
using util::http::testing::ServerRequest;
using util::http::testing::TestServer;

constexpr char kListPath[] =
    "/plugin/v1/subscriptions/default/resourceGroups/default/zones/default/list";

// One install tree per test program: the store is process-wide.
class ListTest : public ::testing::Test {
 protected:
  // The file location is set before InitInstalledPlugin, so the store is initialised after it
  // points into the temporary directory; the directory lives until the suite ends.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    util::SetCurrentFileForTesting(dir_->Join("bin/extkeeper"));
    InitInstalledPlugin();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // "p" and "q" are the only names the tests install, so removing them gives each test an empty
  // start. The assist ID is reset because one test sets it.
  void SetUp() override {
    ASSERT_OK(installedPlugin().Remove("p"));
    ASSERT_OK(installedPlugin().Remove("q"));
    util::config::Default().Set("ASSIST_CLIENT_ASSIST_ID", "");
  }

  // A server answering every request with `reply`; the address is configured.
  std::unique_ptr<TestServer> Serve(ServerReply reply, const std::string& suffix = "") {
    // The reply is copied into the handler, so every request gets the same answer for the server's
    // lifetime.
    auto server = std::make_unique<TestServer>(TestServer::Options{},
                                               [reply](const ServerRequest&) { return reply; });
    // Url("") plus suffix is stored as is; with suffix "/" the request target starts with a double
    // slash, as AddressIsUsedAsConfigured checks.
    util::config::Default().Set("ASSIST_CLIENT_SERVER_ADDRESS", server->Url("") + suffix);
    return server;
  }

  static testing::TempDir* dir_;
};
testing::TempDir* ListTest::dir_ = nullptr;

PluginInfo Record(std::string id, std::string name, std::string version) {
  PluginInfo p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Version = std::move(version);
  return p;
}

TEST_F(ListTest, QueryHasFiveParametersInByteOrder) {
  util::config::Default().Set("ASSIST_CLIENT_ASSIST_ID", "as&1");
  auto server = Serve({.body = R"({"code":0,"data":[]})"});
  ASSERT_OK(getOnlinePlugin("arm 64", "linux", ""));
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The space in "arm 64" is sent as '+', the '&' in the assist ID as %26, and the empty name
  // still appears as "name=".
  EXPECT_EQ(requests[0].target,
            std::string(kListPath) +
                "?arch=arm+64&assistID=as%261&name=&os=linux&version=" + version::Version);
  // Unsigned: the only header we add is the user agent.
  EXPECT_EQ(requests[0].Header("X-Bms-Assist-Signature"), "");
  EXPECT_NE(requests[0].Header("User-Agent"), "");
}

TEST_F(ListTest, AddressIsUsedAsConfigured) {
  // A reply with code 0 and no data field still succeeds.
  auto server = Serve({.body = R"({"code":0})"}, "/");
  ASSERT_OK(getOnlinePlugin("amd64", "linux", "p"));
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_THAT(server->requests()[0].target, ::testing::StartsWith(std::string("/") + kListPath));
}

TEST_F(ListTest, CatalogueAnswers) {
  struct Case {
    std::string name;
    ServerReply reply;
    std::vector<std::string> want_ids;  // when no error
    std::string want_error;             // exact; "json:" prefix for decoder errors
  };
  // The 500 case succeeds because only the body's code is checked. A negative code keeps its sign,
  // and an absent message leaves the error ending in "err: ".
  const std::vector<Case> cases = {
      {"server order kept, nothing filtered",
       {.body =
            R"({"code":0,"data":[{"id":"2","name":"q","os":"windows"},{"id":"1","name":"p"}]})"},
       {"2", "1"},
       ""},
      {"no code and no data is an empty success", {.body = "{}"}, {}, ""},
      {"error status with code 0 is success",
       {.status = 500, .body = R"({"code":0,"data":[{"id":"7"}]})"},
       {"7"},
       ""},
      {"non-zero code",
       {.body = R"({"code":1001,"message":"no such zone"})"},
       {},
       "recieve 1001, err: no such zone"},
      {"negative code", {.body = R"({"code":-2})"}, {}, "recieve -2, err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(c.reply);
    auto got = getOnlinePlugin("amd64", "linux", "");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_OK(got);
    std::vector<std::string> ids;
    for (const auto& p : *got) ids.push_back(p.ID);
    EXPECT_EQ(ids, c.want_ids);
  }
}

TEST_F(ListTest, UndecodableAnswersFail) {
  // Each body fails decoding differently: not JSON, code as a string, data as an object, a
  // fractional timeout, and nothing at all. Only a non-empty message is required.
  for (const std::string body : {"<html>502</html>", R"({"code":"0"})", R"({"data":{}})",
                                 R"({"data":[{"timeout":1.5}]})", ""}) {
    SCOPED_TRACE(body);
    auto server = Serve({.body = body});
    auto got = getOnlinePlugin("amd64", "linux", "");
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().message().empty());
  }
}

TEST_F(ListTest, TransportFailureIsReturned) {
  int port;
  {
    // The server is destroyed at the end of this block, freeing its port, so the later request
    // finds nothing listening.
    auto server = Serve({.body = "{}"});
    port = server->port();
  }
  // Nobody listens there any more.
  util::config::Default().Set("ASSIST_CLIENT_SERVER_ADDRESS",
                              "http://127.0.0.1:" + std::to_string(port));
  auto got = getOnlinePlugin("amd64", "linux", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().message().empty());
}

TEST_F(ListTest, LocalLookupMatchesExactNameFirstInStoreOrder) {
  // Two records share the name "p" with different IDs. The store keeps all three, and the look-up
  // must return ID 1, the earlier one.
  PluginInfo a = Record("1", "p", "1.0"), b = Record("2", "q", "2.0"), c = Record("3", "p", "3.0");
  ASSERT_OK(installedPlugin().Update(a));
  ASSERT_OK(installedPlugin().Update(b));
  ASSERT_OK(installedPlugin().Update(c));

  auto all = getLocalPlugin("");
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 3u);

  struct Case {
    std::string name;
    std::vector<std::string> want_ids;
  };
  // "P" shows the match is case-sensitive, and an unknown name gives an empty success rather than
  // an error.
  for (const Case& tc : std::vector<Case>{{"p", {"1"}}, {"q", {"2"}}, {"P", {}}, {"x", {}}}) {
    SCOPED_TRACE(tc.name);
    auto got = getLocalPlugin(tc.name);
    ASSERT_OK(got);
    std::vector<std::string> ids;
    for (const auto& p : *got) ids.push_back(p.ID);
    EXPECT_EQ(ids, tc.want_ids);
  }
}

TEST_F(ListTest, TableShowsSixColumns) {
  PluginInfo p = Record("1", "demo", "1.0.2");
  p.Arch = "amd64";
  p.OS = "linux";
  p.PluginType = "agent";
  p.Description = "监控\nsecond";
  // Each column is as wide as its widest cell plus two spaces, trailing ones included: "1.0.2"
  // pads to 9 under "Version". A cell with a newline continues on an extra row with the other
  // columns blank.
  EXPECT_EQ(RenderPluginInfo({p}, false),
            "Name  Version  Arch   OS     Type   Description  \n"
            "demo  1.0.2    amd64  linux  agent  监控           \n"
            "                                    second       \n");
  EXPECT_EQ(RenderPluginInfo({}, false), "Name  Version  Arch  OS  Type  Description  \n");
}

}  // namespace
}  // namespace vornik::extkeeper
