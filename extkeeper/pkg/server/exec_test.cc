/*
 * Tests PluginExec and CheckPlugin by running real /bin/sh scripts written into each test's
 * temporary directory, then reading back what the process-wide logger wrote. A global gtest
 * environment points the logger at one temporary directory before any test runs. AllLogText
 * concatenates every file there, and RecordsFor parses it line by line as JSON and keeps the
 * records whose "script" field equals a given path. CheckPluginTest redirects the executable's
 * path so the plugin directory lands inside the test's own directory, and restores it afterwards.
 * Process environment variables and config store keys set by a test are never undone, so they stay
 * visible to later tests.
 */
#include "extkeeper/pkg/server/exec.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pkg/util/config/store.h"
#include "pkg/util/log/log.h"
#include "pkg/util/path.h"
#include "pkg/util/testing/testing.h"

namespace vornik::extkeeper {
namespace {

using namespace std::chrono_literals;
using testing::ReadFileOrDie;
using testing::TempDir;

// The value both secret keys get in the store; the test requires that it reaches the script yet
// appears in no log file at all.
constexpr char kSecret[] = "s3cr3t-Value-42";

// Every record of the process-wide logger goes to files in one directory.
class LogToDirectory : public ::testing::Environment {
 public:
  // Runs once before the first test, so every record logged anywhere in this binary lands under
  // dir_.
  void SetUp() override { log::InitLogging(dir_.path(), "exec_test", 6, 0ns, 24h); }
  static std::string Path() { return dir_.path(); }

 private:
  // Static so the directory outlives every test and is reachable from the free helper functions
  // without the environment object.
  static inline TempDir dir_;
};
::testing::Environment* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogToDirectory);

std::string AllLogText() {
  std::string text;
  // Rereads the whole directory on each call, so the text also holds every earlier test's records.
  // Callers filter by script path, which is unique because each test writes its scripts into its
  // own temporary directory.
  for (const auto& f : std::filesystem::directory_iterator(LogToDirectory::Path())) {
    if (f.is_regular_file() && !f.is_symlink()) text += ReadFileOrDie(f.path());
  }
  return text;
}

// The records that name `script`.
std::vector<nlohmann::json> RecordsFor(const std::string& script) {
  std::vector<nlohmann::json> out;
  std::istringstream in(AllLogText());
  for (std::string line; std::getline(in, line);) {
    // Each line must be one JSON object; nlohmann::json::parse throws on anything else, which
    // fails the calling test.
    auto record = nlohmann::json::parse(line);
    // value() yields "" for a record with no "script" field, so such records never match a real
    // path.
    if (record.value("script", "") == script) out.push_back(record);
  }
  return out;
}

class PluginExecTest : public ::testing::Test {
 protected:
  // Returns the script's full path, as PluginExec needs; mode 0755 makes it executable.
  std::string Script(const std::string& name, const std::string& body) {
    return dir_.WriteFile(name, "#!/bin/sh\n" + body, 0755);
  }
  TempDir dir_;
};

// Each VORNIK_T_ name is set in the process environment. Two are then overridden from the store
// and one again from the plugin's table, so each printed value shows which source won: process,
// then config, then plugin. The plugin's PATH replaces the inherited one. It still contains
// /usr/bin and /bin, which is where the script finds env, grep and sort.
TEST_F(PluginExecTest, EnvironmentPrecedence) {
  ::setenv("VORNIK_T_INHERITED", "inherited", 1);
  ::setenv("VORNIK_T_CONFIG", "inherited", 1);
  ::setenv("VORNIK_T_PLUGIN", "inherited", 1);
  auto& store = util::config::Default();
  // Lower-case store keys reach the child upper-cased, so this becomes VORNIK_T_CONFIG.
  store.Set("vornik_t_config", "config");
  store.Set("vornik_t_plugin", "config");
  std::string script = Script("env.sh",
                              "echo \"PATH=$PATH\"\n"
                              "env | grep '^VORNIK_T_' | sort\n");
  auto result = PluginExec(
      script, EnvTable{{"PATH", "/plugin/bin:/usr/bin:/bin"}, {"VORNIK_T_PLUGIN", "plugin"}}, 10);
  ASSERT_OK(result.status);
  // Each name once, with the value of its last source.
  EXPECT_EQ(result.output,
            "PATH=/plugin/bin:/usr/bin:/bin\n"
            "VORNIK_T_CONFIG=config\n"
            "VORNIK_T_INHERITED=inherited\n"
            "VORNIK_T_PLUGIN=plugin\n");
}

TEST_F(PluginExecTest, SuccessAndFailureAreLoggedWithOutput) {
  std::string ok = Script("ok.sh", "echo fine\n");
  auto result = PluginExec(ok, std::nullopt, 5);
  ASSERT_OK(result.status);
  EXPECT_EQ(result.output, "fine\n");
  auto records = RecordsFor(ok);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["msg"], "success");
  // The limit is logged as it was passed when it is non-zero.
  EXPECT_EQ(records[0]["timeout"], 5);
  EXPECT_EQ(records[0]["output"], "fine\n");
  EXPECT_TRUE(records[0]["env"].is_array());
  // PluginExec adds no stage field of its own; only callers such as Exec and download log one.
  EXPECT_FALSE(records[0].contains("stage"));

  std::string bad = Script("bad.sh", "echo partial\necho oops >&2\nexit 1\n");
  // An empty table and a limit of 0 differ from the first call: the log shows 60, which is
  // kDefaultPluginTimeout.
  result = PluginExec(bad, EnvTable{}, 0);
  ASSERT_FALSE(result.status.has_value());
  EXPECT_EQ(result.status.error().message(), "exit status 1");
  // stdout and stderr share one stream, so the lines arrive in write order even though "oops" went
  // to stderr.
  EXPECT_EQ(result.output, "partial\noops\n");
  records = RecordsFor(bad);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["msg"], "exit status 1");
  EXPECT_EQ(records[0]["timeout"], 60);
  EXPECT_EQ(records[0]["output"], "partial\noops\n");
}

// Covers two ways a script never starts: a negative limit, and a path with no file behind it. In
// both cases the output is empty, one error record is written, and the limit is logged as given
// (-1 stays -1).
TEST_F(PluginExecTest, NotStarted) {
  struct Case {
    std::string name;
    std::int64_t timeout;
    std::string error;
  };
  const std::string marker = dir_.Join("started");
  // The script only touches the marker file. Its absence at the end proves the -1 case never
  // started the script.
  const std::string script = Script("touch.sh", "touch " + marker + "\n");
  const std::string missing = dir_.Join("missing.sh");
  const Case cases[] = {
      {script, -1, "context deadline exceeded"},
      {missing, 5, "fork/exec " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = PluginExec(c.name, std::nullopt, c.timeout);
    ASSERT_FALSE(result.status.has_value());
    EXPECT_EQ(result.status.error().message(), c.error);
    EXPECT_EQ(result.output, "");
    auto records = RecordsFor(c.name);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], "error");
    EXPECT_EQ(records[0]["timeout"], c.timeout);
  }
  // Checked after the loop; only the first case could have created the marker.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(PluginExecTest, SecretsReachTheScriptButNotTheLog) {
  auto& store = util::config::Default();
  // Both keys are masked in the logged env list, yet the child receives their real values
  // upper-cased.
  store.Set("assist_client_secretkey", kSecret);
  store.Set("assist_register_secretkey", kSecret);
  std::string script =
      Script("secret.sh", "[ \"$ASSIST_CLIENT_SECRETKEY\" = '" + std::string(kSecret) +
                              "' ] && [ \"$ASSIST_REGISTER_SECRETKEY\" = '" + kSecret +
                              "' ] && echo match\n");
  auto result = PluginExec(script, std::nullopt, 5);
  ASSERT_OK(result.status);
  EXPECT_EQ(result.output, "match\n");
  auto records = RecordsFor(script);
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> env = records[0]["env"];
  EXPECT_NE(std::find(env.begin(), env.end(), "ASSIST_CLIENT_SECRETKEY=******"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "ASSIST_REGISTER_SECRETKEY=******"), env.end());
  // Searches every log file, not only this script's records, so the value must not leak through
  // any field of any record.
  EXPECT_EQ(AllLogText().find(kSecret), std::string::npos);
}

// Four runs at once, each with its own N. Each must print only its own value, so concurrent calls
// must not mix their environments.
TEST_F(PluginExecTest, ParallelRuns) {
  std::vector<std::string> scripts;
  for (int i = 0; i < 4; ++i) {
    scripts.push_back(Script("p" + std::to_string(i) + ".sh", "echo $N\n"));
  }
  // jthread joins on destruction, so the test waits for all four runs before it ends.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto result = PluginExec(scripts[i], EnvTable{{"N", std::to_string(i)}}, 30);
      EXPECT_OK(result.status);
      EXPECT_EQ(result.output, std::to_string(i) + "\n");
    });
  }
}

// The plugin directory is "plugin" beside the directory of the executable.
class CheckPluginTest : public PluginExecTest {
 protected:
  // With the executable at <tmp>/bin/extkeeper, plugins resolve to <tmp>/plugin/<name>/<version>.
  void SetUp() override { util::SetCurrentFileForTesting(dir_.Join("bin/extkeeper")); }
  // Restores the real path so later suites do not resolve plugins inside a deleted directory.
  void TearDown() override { util::SetCurrentFileForTesting(std::nullopt); }
  std::string CheckScript(const std::string& version, const std::string& body) {
    return Script("plugin/mon/" + version + "/check.sh", body);
  }
};

// The four outcomes. 0.1 has no directory, so only the name is set. 0.9 has a directory but no
// check.sh, so Installed is true and nothing ran. 1.0 passes and sees the plugin's Env
// (CHECK_MODE=deep). 2.0 exits 2, so its output is kept and the error text is "exit status 2".
TEST_F(CheckPluginTest, Outcomes) {
  // Creates only the directory for 0.9, with no check script in it.
  std::filesystem::create_directories(dir_.Join("plugin/mon/0.9"));
  CheckScript("1.0", "echo \"healthy $CHECK_MODE\"\n");
  CheckScript("2.0", "echo sick\nexit 2\n");
  struct Case {
    std::string version;
    CheckData want;
  };
  const Case cases[] = {
      {"0.1", {.PluginName = "mon"}},
      {"0.9", {.PluginName = "mon", .Installed = true}},
      {"1.0", {.PluginName = "mon", .Installed = true, .CheckResult = "healthy deep\n"}},
      {"2.0",
       {.PluginName = "mon",
        .Installed = true,
        .CheckResult = "sick\n",
        .CheckError = "exit status 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    PluginInfo plugin{.Name = "mon",
                      .Version = c.version,
                      .Timeout = 1000,
                      .Env = EnvTable{{"CHECK_MODE", "deep"}}};
    EXPECT_EQ(CheckPlugin(plugin), c.want);
  }
  // Nothing ran, so nothing was logged, for the plugins without a check script.
  EXPECT_EQ(AllLogText().find("/0.1/"), std::string::npos);
  EXPECT_EQ(AllLogText().find("/0.9/"), std::string::npos);
  auto records = RecordsFor(dir_.Join("plugin/mon/1.0/check.sh"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["timeout"], 3);
}

// The script sleeps far longer than the check limit. The output written before the deadline is
// still returned, together with the deadline error, and the test finishes in about three seconds.
TEST_F(CheckPluginTest, CheckIsCutAtThreeSecondsWhateverThePluginTimeout) {
  std::string check = CheckScript("3.0", "echo waiting\nexec sleep 10\n");
  PluginInfo plugin{.Name = "mon", .Version = "3.0", .Timeout = 1000};
  CheckData got = CheckPlugin(plugin);
  EXPECT_TRUE(got.Installed);
  EXPECT_EQ(got.CheckResult, "waiting\n");
  EXPECT_EQ(got.CheckError, "context deadline exceeded");
  auto records = RecordsFor(check);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["timeout"], 3);
  EXPECT_EQ(records[0]["msg"], "context deadline exceeded");
}

}  // namespace
}  // namespace vornik::extkeeper
