/*
 * Tests a writer that rotates log files by time period. Each test builds the writer through the
 * fixture, which pins local time to +08:00 and starts a fake clock one second before local
 * midnight, then writes and checks the dated files and the symbolic link in a temporary directory.
 * The fake clock is moved with Advance or Set so that a write falls in a chosen period. Background
 * deletion of old files is awaited with WaitForCleanup before the directory is inspected.
 */
#include "pkg/util/log/rotate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/log/fake_clock_for_test.h"
#include "pkg/util/log/tz_for_test.h"
#include "pkg/util/testing/testing.h"

namespace vornik::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::FakeClock;
using testing::ScopedTz;
using testing::Utc;
using vornik::testing::ReadFileOrDie;
using vornik::testing::TempDir;

// Returns the link's target text, or a marker string when readlink fails, so an expectation shows
// a readable mismatch. readlink does not add a terminating NUL, so the string is built from the
// returned length n.
std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("<not a link>") : std::string(buf, static_cast<size_t>(n));
}

// Sets both the access and modification times to `t` on the entry itself, not on what a symlink
// points at. The nanosecond count is split into seconds and remainder; for example 1,500,000,000
// ns gives {1, 500000000}.
void SetMtime(const std::string& path, system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class RotateTest : public ::testing::Test {
 protected:
  // The pattern puts a strftime-style stamp after the link name, giving names such as
  // app.log.20240305000000. If creation fails, the expectation records the error and nullptr is
  // returned.
  std::unique_ptr<RotateWriter> NewWriter(std::chrono::nanoseconds rotation,
                                          std::chrono::nanoseconds maxAge = 0ns) {
    auto w =
        RotateWriter::New(link_ + ".%Y%m%d%H%M%S", RotateOptions{link_, maxAge, rotation, &clock_});
    EXPECT_TRUE(w.has_value()) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }

  ScopedTz tz_{"CST-8"};  // fixed +08:00, no daylight saving
  TempDir dir_;
  std::string link_ = dir_.Join("app.log");
  FakeClock clock_{Utc(2024, 3, 5, 15, 59, 59)};  // 23:59:59 local
};

// The first write opens the file for the period that holds 23:59:59 on March 5. One second later
// it is local midnight, so the next write opens the March 6 file and moves the link to it.
TEST_F(RotateTest, MidnightStartsANewFileAndMovesTheLink) {
  auto w = NewWriter(24h);
  ASSERT_TRUE(w);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("app.log.20240305000000")));  // lazily opened

  ASSERT_OK(w->Write("before\n"));
  EXPECT_EQ(ReadLink(link_), "app.log.20240305000000");
  clock_.Advance(1s);  // 00:00:00 local
  ASSERT_OK(w->Write("after\n"));
  ASSERT_OK(w->Write("again\n"));

  EXPECT_EQ(ReadFileOrDie(dir_.Join("app.log.20240305000000")), "before\n");
  EXPECT_EQ(ReadFileOrDie(dir_.Join("app.log.20240306000000")), "after\nagain\n");
  EXPECT_EQ(ReadLink(link_), "app.log.20240306000000");
  EXPECT_EQ(ReadFileOrDie(link_), "after\nagain\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("app.log.20240306000000").c_str(), &st), 0);
  // Both sides are masked with ~022, so the check ignores the group and other write bits that the
  // process umask may have cleared.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  // No entry named after the link plus "_symlink" may be left once the link has been replaced.
  EXPECT_FALSE(std::filesystem::exists(link_ + "_symlink"));
}

// A file already present for the current period is appended to, not truncated.
TEST_F(RotateTest, ExistingPeriodFileIsAppendedTo) {
  dir_.WriteFile("app.log.20240305000000", "old\n");
  auto w = NewWriter(24h);
  ASSERT_OK(w->Write("new\n"));
  EXPECT_EQ(ReadFileOrDie(dir_.Join("app.log.20240305000000")), "old\nnew\n");
}

// Runs in UTC so that each expected name can be read straight off the UTC time. A zero or negative
// period names the file after the second itself and drops the 999 ms fraction. A 15-minute grid
// puts 10:44:59 in the 10:30 slot. Seven hours does not divide a day, so the grid origin changes
// which slot is chosen.
TEST_F(RotateTest, PeriodStartNames) {
  ScopedTz utc("UTC0");
  struct Case {
    std::chrono::nanoseconds period;
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {1h, Utc(2024, 3, 5, 10, 59, 59), "20240305100000"},
      {15min, Utc(2024, 3, 5, 10, 44, 59), "20240305103000"},
      {0ns, Utc(2024, 3, 5, 10, 44, 59) + 999ms, "20240305104459"},
      {-1h, Utc(2024, 3, 5, 10, 44, 59), "20240305104459"},
      // Counted from year 1, not from 1970.
      {7h, Utc(2024, 3, 5, 10, 44, 59), "20240305040000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.period.count()));
    auto w = NewWriter(c.period);
    EXPECT_EQ(w->FileNameAt(c.t), link_ + "." + c.want);
  }
}

// These cases follow the US Eastern rules for 2024. At 07:00 UTC on March 10 it is 03:00 EDT, so
// the hourly name skips 02. At 04:59:59 UTC it is 23:59:59 EST on March 9, so daily files follow
// local calendar days even though that day is 23 hours long.
TEST_F(RotateTest, DaylightSavingChanges) {
  ScopedTz ny("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    std::chrono::nanoseconds period;
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      // Spring forward: 01:59:59 EST is followed by 03:00:00 EDT.
      {1h, Utc(2024, 3, 10, 6, 59, 59), "20240310010000"},
      {1h, Utc(2024, 3, 10, 7, 0, 0), "20240310030000"},
      {24h, Utc(2024, 3, 10, 7, 0, 0), "20240310000000"},
      {24h, Utc(2024, 3, 10, 4, 59, 59), "20240309000000"},
      // Fall back: 01:30 EDT and, an hour later, 01:30 EST share one name.
      {1h, Utc(2024, 11, 3, 5, 30, 0), "20241103010000"},
      {1h, Utc(2024, 11, 3, 6, 30, 0), "20241103010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto w = NewWriter(c.period);
    EXPECT_EQ(w->FileNameAt(c.t), link_ + "." + c.want);
  }

  // The repeated hour lands in one file, appended.
  auto w = NewWriter(1h);
  clock_.Set(Utc(2024, 11, 3, 5, 30, 0));
  ASSERT_OK(w->Write("edt\n"));
  clock_.Set(Utc(2024, 11, 3, 6, 30, 0));
  ASSERT_OK(w->Write("est\n"));
  EXPECT_EQ(ReadFileOrDie(dir_.Join("app.log.20241103010000")), "edt\nest\n");
}

// A zero maxAge means a 7-day cut-off. Files older than the cut-off are deleted when their name is
// the link name plus a dot, whether or not the rest is a timestamp. Names ending in _lock or
// _symlink are kept, as are other prefixes and names like "app.logger" that lack the dot.
TEST_F(RotateTest, OldFilesAreDeletedInTheBackground) {
  const system_clock::time_point now = clock_.Now();
  struct Case {
    const char* name;
    system_clock::duration age;
    bool kept;
  } cases[] = {
      {"app.log.20240201000000", 30 * 24h, false},
      {"app.log.exactly", 7 * 24h, false},  // not later than the cut-off
      {"app.log.young", 7 * 24h - 1s, true},
      {"app.log.20240201000000_lock", 30 * 24h, true},
      {"app.log.x_symlink", 30 * 24h, true},
      {"other.log.20240201000000", 30 * 24h, true},
      {"app.logger", 30 * 24h, true},
  };
  for (const auto& c : cases) {
    // WriteFile returns the path it wrote, which lets SetMtime date each file relative to the fake
    // clock.
    SetMtime(dir_.WriteFile(c.name, "x"), now - c.age);
  }
  auto w = NewWriter(24h, 0ns);  // zero means 7 days
  // The write starts the cleanup in the background, and WaitForCleanup blocks until it has
  // finished, so the existence checks below see its result.
  ASSERT_OK(w->Write("line\n"));
  w->WaitForCleanup();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(dir_.Join(c.name)), c.kept);
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("app.log.20240305000000")));
}

// The period file is made a symlink to /dev/full, so the writer opens it and then fails to write
// with ENOSPC. The error text must name the file it was writing.
TEST_F(RotateTest, WriteErrorsNameTheFile) {
  auto w = NewWriter(24h);
  // A period file that refuses writes.
  ASSERT_EQ(::symlink("/dev/full", dir_.Join("app.log.20240305000000").c_str()), 0);
  auto st = w->Write("lost\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "write " + dir_.Join("app.log.20240305000000") + ": no space left on device");

  // The directory vanishes: the next period's file cannot be opened.
  std::filesystem::remove_all(dir_.path());
  clock_.Advance(1s);
  st = w->Write("lost\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "open " + dir_.Join("app.log.20240306000000") + ": no such file or directory");
}

// A '%' in the directory part of the pattern makes New fail, even with default options.
TEST_F(RotateTest, RejectsPercentInDirectory) {
  auto w = RotateWriter::New(dir_.Join("a%Y/app.log.%Y"), RotateOptions{});
  EXPECT_FALSE(w.has_value());
}

// Four threads write 200 lines of 101 bytes each, and thread 0 advances the clock at i = 0, 50,
// 100 and 150. Writes therefore cross several one-second periods while other threads are writing.
TEST_F(RotateTest, ConcurrentWritersKeepLinesWholeAcrossRotations) {
  auto w = NewWriter(0ns);  // a new file every second
  constexpr int kThreads = 4, kLines = 200;
  const std::string line(100, 'x');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          ASSERT_OK(w->Write(line + "\n"));
          if (t == 0 && i % 50 == 0) clock_.Advance(1s);
        }
      });
    }
  }
  w->WaitForCleanup();
  int total = 0;
  for (const auto& ent : std::filesystem::directory_iterator(dir_.path())) {
    // The link is skipped so the current file is not counted twice.
    if (ent.is_symlink()) continue;
    std::string content = ReadFileOrDie(ent.path());
    // Each file is walked in 101-byte steps, so a line split or interleaved with another breaks a
    // chunk. The total must come to 4 × 200 = 800.
    for (size_t pos = 0; pos < content.size(); pos += line.size() + 1) {
      ASSERT_EQ(content.substr(pos, line.size() + 1), line + "\n");
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace vornik::log
