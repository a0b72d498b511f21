/*
 * Runs HttpDownload against a local TestServer whose handler turns each request into a
 * ServerReply, then checks the written file, the file system and the error text. The tests cover
 * bodies written whatever the status, file modes and refusal of symbolic links, no file after a
 * failed request, redirects and their limit, the idle timeout, streaming with bounded memory, and
 * the proxy environment variables. Most calls use Quick() so the hanging cases end in a fraction
 * of a second. ScopedEnv keeps each environment change inside one scope.
 */
#include "pkg/util/http/download.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "pkg/util/http/testing/test_server.h"
#include "pkg/util/testing/testing.h"

namespace vornik::util::http {
namespace {

using testing::ServerReply;
using testing::ServerRequest;
using testing::TestServer;
using namespace std::chrono_literals;

// A 300 ms idle timeout keeps the hanging-server cases short; AbortsWhenTheServerGoesQuiet looks
// for the "300ms" text this puts into the error message.
DownloadOptions Quick() {
  DownloadOptions options;
  options.idle_timeout = 300ms;
  return options;
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The previous value is captured before the change; a null value unsets the variable, so a test
  // can hide a variable such as HTTP_PROXY for its scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // Puts back the captured value, or unsets the variable when it had none at construction.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  // Empty when the variable was unset at construction.
  std::optional<std::string> old_;
};

TEST(HttpDownload, WritesBodyWhateverTheStatus) {
  vornik::testing::TempDir dir;
  TestServer server({}, [](const ServerRequest& req) {
    // Only /missing.zip gets a 404, and the download must still succeed and write the error page
    // as the body.
    if (req.target == "/missing.zip") return ServerReply{404, {}, "404 page not found\n"};
    return ServerReply{200, {}, "archive bytes"};
  });
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"/p.zip", "archive bytes"}, {"/missing.zip", "404 page not found\n"}};
  // Both cases write to the same out.zip, so the second also checks that an existing file is
  // replaced by the new body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string target = dir.Join("out.zip");
    ASSERT_OK(HttpDownload(server.Url(c.path), target, Quick()));
    EXPECT_EQ(vornik::testing::ReadFileOrDie(target), c.want);
  }
  // Only the first recorded request has its method checked.
  EXPECT_EQ(server.requests().at(0).method, "GET");
}

TEST(HttpDownload, FileModes) {
  vornik::testing::TempDir dir;
  TestServer server({}, [](const ServerRequest&) { return ServerReply{200, {}, "new"}; });
  // With umask 022 a new file created as 0666 ends up 0644, as checked below.
  mode_t old_umask = umask(022);
  const std::string fresh = dir.Join("fresh");
  ASSERT_OK(HttpDownload(server.Url("/"), fresh, Quick()));
  // Mode 0600 and content longer than the new body: the download must keep the mode and drop the
  // old tail.
  const std::string existing = dir.WriteFile("existing", "old content that is longer", 0600);
  ASSERT_OK(HttpDownload(server.Url("/"), existing, Quick()));
  umask(old_umask);

  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(vornik::testing::ReadFileOrDie(existing), "new");

  // A symbolic link at the target is not followed.
  const std::string victim = dir.WriteFile("victim", "keep");
  const std::string link = dir.Join("link");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  // The download must fail rather than write through the link, and the link's target keeps its
  // content.
  EXPECT_FALSE(HttpDownload(server.Url("/"), link, Quick()).has_value());
  EXPECT_EQ(vornik::testing::ReadFileOrDie(victim), "keep");
}

TEST(HttpDownload, FailedRequestCreatesNoFile) {
  vornik::testing::TempDir dir;
  int port;
  {
    // The server is destroyed at the end of this block, leaving a port that was just released, so
    // the connection attempt below should fail.
    TestServer gone({}, [](const ServerRequest&) { return ServerReply{}; });
    port = gone.port();
  }
  const std::string target = dir.Join("out.zip");
  auto status =
      HttpDownload("http://127.0.0.1:" + std::to_string(port) + "/p.zip", target, Quick());
  ASSERT_FALSE(status.has_value());
  // Failure messages begin with Get and the quoted URL.
  EXPECT_TRUE(status.error().message().starts_with("Get \"http://127.0.0.1:"))
      << status.error().message();
  // No file exists at the target, because it is only created once an answer head has arrived.
  EXPECT_NE(access(target.c_str(), F_OK), 0);

  // A URL that cannot be parsed also fails without creating the file.
  EXPECT_FALSE(HttpDownload("not a url", target, Quick()).has_value());
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST(HttpDownload, FollowsRedirectsUpToALimit) {
  vornik::testing::TempDir dir;
  TestServer server({}, [](const ServerRequest& req) {
    // The chain is /start, then /dir/next (an absolute path), then final.zip, which resolves
    // against /dir/ to /dir/final.zip; the 302 body "moved" must not end up in the file.
    if (req.target == "/start") return ServerReply{302, {{"Location", "/dir/next"}}, "moved"};
    if (req.target == "/dir/next") return ServerReply{301, {{"Location", "final.zip"}}, ""};
    if (req.target == "/dir/final.zip") return ServerReply{200, {}, "payload"};
    // Any other target, /loop included, redirects back to /loop, so following only stops at
    // max_redirects, 10 by default.
    return ServerReply{307, {{"Location", "/loop"}}, ""};  // endless
  });
  const std::string target = dir.Join("out.zip");
  ASSERT_OK(HttpDownload(server.Url("/start"), target, Quick()));
  EXPECT_EQ(vornik::testing::ReadFileOrDie(target), "payload");

  const std::string looped = dir.Join("looped.zip");
  auto status = HttpDownload(server.Url("/loop"), looped, Quick());
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().message().find("stopped after 10 redirects"), std::string::npos)
      << status.error().message();
  // The failed redirect chain leaves no file behind.
  EXPECT_NE(access(looped.c_str(), F_OK), 0);
}

TEST(HttpDownload, AbortsWhenTheServerGoesQuiet) {
  vornik::testing::TempDir dir;
  struct Case {
    const char* name;
    ServerReply reply;
  } cases[] = {
      {"before the answer", ServerReply{.hang = true}},
      {"in the middle of the body", ServerReply{.body = "first part", .stall = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures c by reference; each server lives only for its own iteration.
    TestServer server({}, [&](const ServerRequest&) { return c.reply; });
    auto status = HttpDownload(server.Url("/p.zip"), dir.Join("out.zip"), Quick());
    ASSERT_FALSE(status.has_value());
    // A server that never answers and one that stalls after part of the body both hit the same
    // idle timeout.
    EXPECT_NE(status.error().message().find("no data received for 300ms"), std::string::npos)
        << status.error().message();
  }
}

TEST(HttpDownload, StreamsLargeBodiesWithoutHoldingThem) {
  vornik::testing::TempDir dir;
  // 200 MiB, that is 200 << 20 = 209715200 bytes.
  constexpr std::size_t kSize = 200u << 20;
  // pattern_bytes asks for kSize bytes whose value at each offset is
  // TestServer::PatternByte(offset), as checked below.
  TestServer server({}, [](const ServerRequest&) { return ServerReply{.pattern_bytes = kSize}; });
  // Peak resident set size, read before and after, bounds the memory the download adds.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const std::string target = dir.Join("big.zip");
  DownloadOptions options;
  // A longer idle timeout than Quick() so that a slow machine streaming 200 MiB does not trip it.
  options.idle_timeout = 30s;
  ASSERT_OK(HttpDownload(server.Url("/big.zip"), target, options));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps freed buffers resident
  // ru_maxrss is in KiB; holding the body would add 200 MiB to the peak.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
#endif

  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kSize);
  FILE* f = std::fopen(target.c_str(), "re");
  ASSERT_NE(f, nullptr);
  // Spot checks at the first byte, a third of the way in (offset 69905066) and the last byte
  // confirm that bytes land at their own offsets.
  for (std::size_t offset : {std::size_t{0}, kSize / 3, kSize - 1}) {
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    EXPECT_EQ(std::fgetc(f), TestServer::PatternByte(offset)) << offset;
  }
  std::fclose(f);
}

TEST(HttpDownload, HonoursProxyEnvironment) {
  vornik::testing::TempDir dir;
  TestServer proxy({}, [](const ServerRequest&) { return ServerReply{200, {}, "via proxy"}; });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  // HTTP_PROXY is unset so only the lowercase variable decides the proxy.
  ScopedEnv upper("HTTP_PROXY", nullptr);
  const std::string target = dir.Join("out.zip");
  {
    // Neither entry matches plugins.invalid, so this request must go through the proxy.
    ScopedEnv no_proxy("no_proxy", "other.invalid,.example.org");
    ASSERT_OK(HttpDownload("http://plugins.invalid:8080/a.zip", target, Quick()));
    EXPECT_EQ(vornik::testing::ReadFileOrDie(target), "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // Through a proxy the request line carries the absolute URL, and the Host header keeps the
    // port.
    EXPECT_EQ(proxy.requests()[0].target, "http://plugins.invalid:8080/a.zip");
    EXPECT_EQ(proxy.requests()[0].Header("Host"), "plugins.invalid:8080");
  }
  // Each pattern, namely the exact name, the wildcard, a domain suffix and the name with its port,
  // must send the request direct.
  for (const char* bypass : {"plugins.invalid", "*", ".invalid", "plugins.invalid:8080"}) {
    SCOPED_TRACE(bypass);
    ScopedEnv no_proxy("no_proxy", bypass);
    // Direct: the name cannot be resolved.
    EXPECT_FALSE(HttpDownload("http://plugins.invalid:8080/a.zip", target, Quick()).has_value());
  }
  // The bypassed attempts added no requests at the proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace vornik::util::http
