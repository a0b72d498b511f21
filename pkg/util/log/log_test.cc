/*
 * Tests the logger against a Core built with a fake clock and a file standing in for standard
 * error, then runs the process-wide functions in child processes. CoreTest reads back that file or
 * the rotated log files and parses JSON lines to check keys, levels, rotation names, link targets
 * and error reports. The fixture's UTC zone and a clock one second before midnight make a
 * one-second advance cross a day boundary, so 24h rotation yields predictable names. The death
 * tests check exit codes and what reaches standard error.
 */
#include "pkg/util/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/util/log/core.h"
#include "pkg/util/log/fake_clock_for_test.h"
#include "pkg/util/log/tz_for_test.h"
#include "pkg/util/testing/testing.h"

namespace vornik::log {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::ScopedTz;
using testing::Utc;
using vornik::testing::ReadFileOrDie;
using vornik::testing::TempDir;

// Splits on line breaks; a trailing newline yields no empty last element.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A core with a fake clock whose "standard error" is a file.
class CoreTest : public ::testing::Test {
 protected:
  CoreTest() {
    // O_APPEND makes every record land at the current end, which keeps output whole after the file
    // is truncated.
    errFd_ = ::open(dir_.Join("stderr").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    core_ = std::make_unique<Core>(Core::Options{&clock_, errFd_});
  }
  ~CoreTest() override {
    // The core is destroyed before its error descriptor is closed.
    core_.reset();
    ::close(errFd_);
  }
  std::string Stderr() const { return ReadFileOrDie(dir_.Join("stderr")); }
  Entry Log() { return core_->Logger(); }

  ScopedTz tz_{"UTC0"};
  TempDir dir_;
  // One second before midnight: Advance(1s) moves into the next day and, with 24h rotation, into a
  // new file.
  FakeClock clock_{Utc(2024, 3, 5, 23, 59, 59)};
  int errFd_ = -1;
  std::unique_ptr<Core> core_;
};

TEST_F(CoreTest, PlainTextBeforeSetUp) {
  Log().WithField("stage", "register").Info("register ok");
  // The default level admits info and above, so this debug record must not appear; a value with a
  // space is quoted, a single word is not.
  Log().Debug("hidden");
  Log().WithField("n", 2).Warn("careful");
  EXPECT_EQ(Stderr(),
            "time=\"2024-03-05T23:59:59Z\" level=info msg=\"register ok\" stage=register\n"
            "time=\"2024-03-05T23:59:59Z\" level=warning msg=careful n=2\n");
}

TEST_F(CoreTest, JsonOnStandardErrorWithBaseName) {
  ASSERT_OK(core_->Init("", "app", 4, 0ns, 0ns));
  // __LINE__ + 1 is the line of the log call, which the "file" key must carry.
  const int line = __LINE__ + 1;
  Log().WithField("stage", "fetch").Info("hello");
  auto lines = Lines(Stderr());
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["file"], "log_test.cc:" + std::to_string(line));
  EXPECT_EQ(j["func"],
            "vornik::log::{anonymous}::CoreTest_JsonOnStandardErrorWithBaseName_Test::TestBody");
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["msg"], "hello");
  EXPECT_EQ(j["stage"], "fetch");
  EXPECT_EQ(j["time"], "2024-03-05T23:59:59Z");
  // Only the fixture's own files exist: nothing was created for the log.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(CoreTest, LogDirectoryGetsLinkAndRotatedFiles) {
  const std::string logDir = dir_.Join("new/log/");
  ASSERT_OK(core_->Init(logDir, "app", 4, 0ns, 24h));
  const std::string link = dir_.Join("new/log/app.log");
  // Right after Init the link name is a plain empty file; it becomes a symlink once the first
  // record opens a period file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(link)));
  EXPECT_EQ(ReadFileOrDie(link), "");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("new/log").c_str(), &st), 0);
  // Masking with ~022 ignores what the process umask may have removed.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);

  const int line = __LINE__ + 1;
  // The record at 23:59:59 goes to app.log.20240305000000; a field named "msg" collides with the
  // built-in key and is stored as "fields.msg".
  Log().WithField("msg", "field").Error("first");
  clock_.Advance(1s);
  Log().Info("second");

  EXPECT_TRUE(std::filesystem::is_symlink(link));
  std::string target = std::filesystem::read_symlink(link).string();
  ASSERT_EQ(target.size(), 8u + 14u) << target;
  EXPECT_TRUE(target.starts_with("app.log.")) << target;
  EXPECT_TRUE(std::all_of(target.begin() + 8, target.end(), ::isdigit)) << target;
  // After the advance it is midnight, so the second record opens the next day's file and the link
  // is repointed to it by base name.
  EXPECT_EQ(target, "app.log.20240306000000");
  auto first = Lines(ReadFileOrDie(dir_.Join("new/log/app.log.20240305000000")));
  ASSERT_EQ(first.size(), 1u);
  auto j = nlohmann::json::parse(first[0]);
  EXPECT_EQ(j["file"], std::string(__FILE__) + ":" + std::to_string(line));
  EXPECT_EQ(j["msg"], "first");
  EXPECT_EQ(j["fields.msg"], "field");
  EXPECT_EQ(Lines(ReadFileOrDie(link)).size(), 1u);
  EXPECT_EQ(Stderr(), "");  // the console is silent with a log directory
}

TEST_F(CoreTest, LevelFiltering) {
  struct Case {
    uint32_t level;
    std::vector<std::string> want;
  } cases[] = {
      {0, {}},
      {2, {"fatal", "error"}},
      {4, {"fatal", "error", "warning", "info"}},
      {9, {"fatal", "error", "warning", "info", "debug", "trace"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Truncating per case leaves only this case's records to read.
    ASSERT_EQ(::ftruncate(errFd_, 0), 0);
    ASSERT_OK(core_->Init("", "app", c.level, 0ns, 0ns));
    // kFatal through Log() writes without ending the process.
    for (Level l :
         {Level::kFatal, Level::kError, Level::kWarn, Level::kInfo, Level::kDebug, Level::kTrace}) {
      // With level 0 only kPanic passes, so even the fatal record is dropped.
      Log().Log(l, "m");
    }
    std::vector<std::string> got;
    for (const auto& line : Lines(Stderr())) got.push_back(nlohmann::json::parse(line)["level"]);
    // Level 9 is above 6 and admits every level.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Log().Enabled(Level::kInfo), c.level >= 4);
  }
}

TEST_F(CoreTest, EntriesAreImmutableValues) {
  ASSERT_OK(core_->Init("", "app", 4, 0ns, 0ns));
  Entry base = Log().WithField("stage", "worker");
  // Adding fields to child must leave base unchanged, and child's later "stage" replaces the
  // earlier one.
  Entry child = base.WithField("task id", 7).WithField("stage", "fetch");
  base.Info("base");
  child.Info("child");
  auto lines = Lines(Stderr());
  ASSERT_EQ(lines.size(), 2u);
  auto b = nlohmann::json::parse(lines[0]);
  auto c = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(b["stage"], "worker");
  EXPECT_FALSE(b.contains("task id"));
  EXPECT_EQ(c["stage"], "fetch");
  EXPECT_EQ(c["task id"], 7);
}

TEST_F(CoreTest, FailedFileWriteIsReportedAndLoggingCarriesOn) {
  ASSERT_OK(core_->Init(dir_.path(), "app", 4, 0ns, 24h));
  // Symlinking the period's name to /dev/full lets open succeed but makes write fail with ENOSPC.
  ASSERT_EQ(::symlink("/dev/full", dir_.Join("app.log.20240305000000").c_str()), 0);
  Log().Info("lost");
  // The failed record is lost and the core reports it on standard error with the file's name.
  EXPECT_EQ(Stderr(), "Failed to fire hook: write " + dir_.Join("app.log.20240305000000") +
                          ": no space left on device\n");
  clock_.Advance(1s);
  // After the advance, the next period gets a new file, so logging resumes there.
  Log().Info("kept");
  auto lines = Lines(ReadFileOrDie(dir_.Join("app.log.20240306000000")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "kept");
}

// procfs refuses new directories whoever asks.
constexpr char kUncreatable[] = "/proc/vornik-no-such-dir/logs";

TEST_F(CoreTest, SetUpFailures) {
  struct Case {
    std::string dir, name, want;
  } cases[] = {
      {kUncreatable, "app", "mkdir /proc/vornik-no-such-dir: no such file or directory"},
      {dir_.Join("logs%d"), "app",
       "log dir and log name must not contain \"%\": " + dir_.Join("logs%d/app.log")},
      {dir_.path(), "a%Y", "log dir and log name must not contain \"%\": " + dir_.Join("a%Y.log")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.name);
    auto st = core_->Init(c.dir, c.name, 4, 0ns, 0ns);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // A rejected "%" directory must not be created.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("logs%d")));
}

TEST_F(CoreTest, ConcurrentLoggingWritesWholeLines) {
  ASSERT_OK(core_->Init(dir_.Join("logs"), "app", 4, 0ns, 0ns));
  constexpr int kThreads = 4, kLines = 100;
  {
    // The jthreads join when this scope closes, before the files are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Entry e = Log().WithField("thread", t);
        for (int i = 0; i < kLines; ++i) {
          e.WithField("i", i).Info(std::string(200, 'x'));
          // Thread 0 toggles the level between 6 and 4 and thread 1 advances the clock every 25
          // iterations, forcing rotations (rotation 0 renames every second) while others write;
          // info passes both levels, so all 400 records must appear.
          if (t == 0) core_->SetLevel(i % 2 == 0 ? 6 : 4);
          if (t == 1 && i % 25 == 0) clock_.Advance(1s);
        }
      });
    }
  }
  int total = 0;
  for (const auto& ent : std::filesystem::directory_iterator(dir_.Join("logs"))) {
    // The link and the initial empty app.log hold no records of their own.
    if (ent.is_symlink() || ent.path().filename() == "app.log") continue;
    for (const auto& line : Lines(ReadFileOrDie(ent.path()))) {
      auto j = nlohmann::json::parse(line);
      // A record interleaved with another would fail to parse or have a different message length.
      EXPECT_EQ(j["msg"].get<std::string>().size(), 200u);
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// The process-wide logger, each case in a child process of its own.
class ProcessLoggerDeathTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ProcessLoggerDeathTest, FatalWritesThenExitsWithOne) {
  // No InitLogging ran in the child, so the record is plain text on standard error.
  EXPECT_EXIT(WithField("stage", "worker").Fatal("args illegal"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"args illegal\" stage=worker");
  // Not admitted by the level: nothing written, still the end.
  EXPECT_EXIT(
      {
        SetLevel(0);
        Fatal("quiet");
      },
      ::testing::ExitedWithCode(1), "^$");
}

TEST_F(ProcessLoggerDeathTest, SetUpFailureExitsWithTwo) {
  // The output is exactly the error text and a line break, nothing else.
  EXPECT_EXIT(InitLogging(kUncreatable, "app", 4, 0ns, 0ns), ::testing::ExitedWithCode(2),
              "^mkdir /proc/vornik-no-such-dir: no such file or directory\n$");
}

TEST_F(ProcessLoggerDeathTest, InitLoggingToDirectoryThenNormalExit) {
  const std::string logDir = dir_.Join("logs");
  EXPECT_EXIT(
      {
        InitLogging(logDir, "vornik-baremetal-assist-client", 5, 0ns, 24h);
        Debug("to the file");
        WithField("stage", "worker").Error("stop poll");
        std::exit(0);  // the exit guard joins the cleaning thread
      },
      ::testing::ExitedWithCode(0), "^$");
  const std::string link = logDir + "/vornik-baremetal-assist-client.log";
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  // Reading through the link checks that it points at the file holding both records.
  auto lines = Lines(ReadFileOrDie(link));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], "debug");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["stage"], "worker");
}

}  // namespace
}  // namespace vornik::log
