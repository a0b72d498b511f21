// Drives the built agent program from a throw-away install tree.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/util/cli/run_for_test.h"
#include "pkg/util/testing/testing.h"

namespace vornik {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test copies the built binary into bin/ of a fresh temporary directory. Paths derived from
// the binary's location, such as bin/lock, therefore land in that throw-away tree.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Join("bin"));
    std::filesystem::copy_file(VORNIK_AGENT_BINARY, binary_);
  }

  testing::ProgramOutput Run(const std::vector<std::string>& args) {
    // PATH is the only environment entry passed to the program.
    return testing::RunProgram(binary_, args, {"PATH=/usr/bin:/bin"});
  }

  testing::TempDir dir_;
  const std::string binary_ = dir_.Join("bin/vornik-baremetal-assist-client");
};

TEST_F(AgentTest, RootAloneAndHelpPrintTheCommandListing) {
  // No arguments, --help and the help subcommand must all give the same listing on stdout, with
  // nothing on stderr and status 0.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out,
                StartsWith("Quellon baremetal assist client\n\nmore questions please visit:\n"));
    // Each line is checked only as a substring, so their order and any extra lines are not
    // checked.
    for (const char* line : {
             "  register    Quellon baremetal assist client register\n",
             "  version     Quellon baremetal assist client version\n",
             "  worker      Quellon baremetal assist client bootup\n",
             "      --config string   config file (default "
             "\"/etc/vornik-baremetal-assist-client/config.yaml\")\n",
         }) {
      EXPECT_THAT(r.out, HasSubstr(line));
    }
  }
}

TEST_F(AgentTest, SubcommandHelpShowsEveryOptionWithDefaultAndText) {
  struct Case {
    std::string command;
    std::vector<std::pair<std::string, std::string>> lines;  // name and type, help text
  };
  const std::vector<Case> cases = {
      {"register",
       {{"--server-address string",
         "baremetal assist server address (default \"https://127.0.0.1:9989\")"},
        {"--uuid string", "baremetal instance uuid"},
        {"--ak string", "assist access key"},
        {"--sk string", "assist secret key"},
        {"--server-cacert string",
         "baremetal assist server cacert file (default "
         "\"/etc/vornik-baremetal-assist-client/ca.pem\")"},
        {"--server-cert string",
         "baremetal assist server cert file (default "
         "\"/etc/vornik-baremetal-assist-client/client.pem\")"},
        {"--server-key string",
         "baremetal assist server key file (default "
         "\"/etc/vornik-baremetal-assist-client/client.key\")"},
        {"--user-id string", "quellon user id"},
        {"--tenant-id string", "quellon tenant id"}}},
      {"worker",
       {{"--server-address string",
         "baremetal assist server address (default \"https://127.0.0.1:9989\")"},
        {"--instance-id string", "assist instance id"},
        {"--assist-id string", "assist id"},
        {"--ak string", "assist access key"},
        {"--sk string", "assist secret key"},
        {"--log-level uint32",
         "log level, 0=panic, 1=fatal, 2=error, 3=warn, 4=info, 5=debug, 6=trace (default 4)"},
        {"--log-dir string", "log dir"},
        {"--log-age duration", "log age (default 168h0m0s)"},
        {"--log-rotation duration", "log rotation (default 24h0m0s)"},
        {"--crontab-update-interval duration",
         "plugin crontab rules update interval (default 1m0s)"},
        {"--plugin-check-interval duration", "plugin check interval (default 1m0s)"}}},
  };
  // Within each subcommand, every option must appear in the listed order and carry exactly the
  // expected help text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = Run({c.command, "--help"});
    EXPECT_EQ(r.status, 0);
    size_t last = 0;
    for (const auto& [option, text] : c.lines) {
      // "      --name type", padding, the help text, end of line.
      size_t at = r.out.find("\n      " + option + " ");
      ASSERT_NE(at, std::string::npos) << option << "\nin:\n" << r.out;
      // at points at the newline before the option's line. Skipping the newline, six spaces, the
      // option and one space gives at+8+size; for "--uuid string" (13 characters), that is at+21.
      // Any remaining padding is then skipped.
      size_t text_at = r.out.find_first_not_of(' ', at + 8 + option.size());
      EXPECT_EQ(r.out.substr(text_at, r.out.find('\n', text_at) - text_at), text);
      // Because last starts at 0, the first option must also come after the start of the output.
      EXPECT_GT(at, last) << "declaration order: " << option;
      last = at;
    }
  }
}

TEST_F(AgentTest, VersionPrintsFourLines) {
  // The extra argument must be accepted without error.
  auto r = Run({"version", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  // Splits stdout at each newline; every line, including the last, must end with one.
  for (size_t start = 0; start < r.out.size();) {
    size_t end = r.out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated line: " << r.out;
    lines.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_THAT(lines[0], StartsWith("Version:           "));
  EXPECT_THAT(lines[1], StartsWith("Git Branch:        "));
  EXPECT_THAT(lines[2], StartsWith("Git Commit:        "));
  EXPECT_THAT(lines[3], StartsWith("Build Time (UTC):  "));
  // Printing the version must not create the instance lock file.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("bin/lock")));
}

TEST_F(AgentTest, CommandLineErrorsPrintErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each parser error gives status 1, empty stdout, and on stderr the error followed by usage. The
  // last case checks only a prefix, since the rest comes from the duration parser.
  const std::vector<Case> cases = {
      {{"--bogus"},
       "Error: unknown flag: --bogus\nUsage:\n  vornik-baremetal-assist-client [command]"},
      {{"worker", "--bogus"},
       "Error: unknown flag: --bogus\nUsage:\n  vornik-baremetal-assist-client worker [flags]"},
      {{"bogus"}, "Error: unknown command \"bogus\" for \"vornik-baremetal-assist-client\"\n"},
      {{"worker", "--log-level", "x"},
       "Error: invalid argument \"x\" for \"--log-level\" flag: invalid syntax\n"},
      {{"worker", "--log-age=90"}, "Error: invalid argument \"90\" for \"--log-age\" flag: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.error));
    EXPECT_THAT(r.err, HasSubstr("Flags:\n"));
  }
  // These errors are all reported before the worker's pre-run, so no lock file is created.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("bin/lock")));
}

// This process holds an exclusive flock on bin/lock while the worker starts. The worker must fail
// with the would-block error as a usage error, and the file's content must be left unchanged. An
// empty --config skips reading a config file.
TEST_F(AgentTest, WorkerRefusesToStartWhileTheLockIsHeld) {
  const std::string lock = dir_.WriteFile("bin/lock", "12345", 0600);
  int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = Run({"worker", "--config", ""});
  // The lock is released only after the child has finished.
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Error: resource temporarily unavailable\nUsage:\n"));
  EXPECT_EQ(testing::ReadFileOrDie(lock), "12345");
}

}  // namespace
}  // namespace vornik
