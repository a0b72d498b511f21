// Drives the built plugin manager from a throw-away install tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/util/cli/run_for_test.h"
#include "pkg/util/testing/testing.h"

namespace vornik {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh temporary tree holding a copy of the built binary at bin/extkeeper. The
// tests expect the help text's default log directory to be plugin/log under that same tree.
class ExtkeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Join("bin"));
    std::filesystem::copy_file(VORNIK_EXTKEEPER_BINARY, binary_);
  }

  // Only PATH is passed in, so settings from the caller's environment cannot reach the program.
  testing::ProgramOutput Run(const std::vector<std::string>& args) {
    return testing::RunProgram(binary_, args, {"PATH=/usr/bin:/bin"});
  }

  testing::TempDir dir_;
  // Declared after dir_, so dir_ already exists when this path is joined; swapping the two members
  // would build the path from an uninitialised directory.
  const std::string binary_ = dir_.Join("bin/extkeeper");
};

TEST_F(ExtkeeperTest, RootAlonePrintsHelpWithPersistentOptions) {
  auto r = Run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The expected default is built from the canonical form of the temporary directory because the
  // help text prints the resolved path.
  const std::string log_dir = std::filesystem::canonical(dir_.path()).string() + "/plugin/log";
  for (const std::string& line : std::vector<std::string>{
           "Usage:\n  extkeeper [command]\n",
           "  version     插件管理器版本号\n",
           "      --config string      配置文件 (default "
           "\"/etc/vornik-baremetal-assist-client/config.yaml\")\n",
           "      --os-arch string     系统架构 (default \"amd64\")\n",
           "      --os-type string     系统类型 (default \"linux\")\n",
           "      --plugin string      插件具体名字\n",
           "      --log-level uint32   日志级别, 0=panic, 1=fatal, 2=error, 3=warn, 4=info, "
           "5=debug, 6=trace (default 4)\n",
           "      --log-dir string     日志目录 (default \"" + log_dir + "\")\n",
           "      --log-age int        日志保留时常（单位：小时） (default 168)\n",
           "      --log-rotation int   日志切分（单位：小时） (default 24)\n",
       }) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }
}

// The second case puts a persistent option before the subcommand and a stray argument after it,
// and the run still succeeds. The third case sets a log level, which changes nothing.
TEST_F(ExtkeeperTest, VersionPrintsFourLinesWithOrWithoutOptions) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"--plugin", "p", "version", "q"}, {"version", "--log-level=5"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, ::testing::MatchesRegex("Version:           [^\n]*\n"
                                               "Git Branch:        [^\n]*\n"
                                               "Git Commit:        [^\n]*\n"
                                               "Build Time \\(UTC\\):  [^\n]*\n"));
  }
  // version starts no logging.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("plugin/log")));
}

// Parser errors exit with status 1, write nothing to standard output, and put the error and then
// the usage on standard error. For an unknown command only the error line is checked.
TEST_F(ExtkeeperTest, CommandLineErrorsPrintErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "Error: unknown flag: --bogus\nUsage:\n  extkeeper [command]\n"},
      {{"version", "--log-age", "x"},
       "Error: invalid argument \"x\" for \"--log-age\" flag: invalid syntax\nUsage:\n"
       "  extkeeper version [flags]\n"},
      {{"bogus"}, "Error: unknown command \"bogus\" for \"extkeeper\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.error));
  }
}

}  // namespace
}  // namespace vornik
