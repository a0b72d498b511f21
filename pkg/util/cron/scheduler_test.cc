/*
 * Drives the scheduler with a fake clock that each test moves by hand and then wakes the loop, and
 * checks ids, entry times, overlapping runs, crash reports, restarts and zone formatting against
 * exact activity lines. RecordingLogger, Counter and Gate let a test block until the loop or a run
 * thread has done something, always bounded by kDeadline so a broken scheduler fails instead of
 * hanging. The fixture stops the scheduler and waits for its runs in TearDown. Two tests use the
 * system clock, and one counts the process's threads to check the pool.
 */
#include "pkg/util/cron/scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/testing/testing.h"

namespace vornik::util::cron {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;  // generous: only reached when something is broken

// Unix seconds to a TimePoint, so expected times can be written as kT0 plus an offset.
TimePoint At(int64_t unix_seconds) { return TimePoint(std::chrono::seconds(unix_seconds)); }
constexpr int64_t kT0 = 1704067200;  // 2024-01-01T00:00:00Z

// Returns only what a test last set; the loop reads it from its own thread, hence the lock.
// Setting it does not wake the loop, so callers follow Set with Scheduler::Wake.
class FakeClock : public util::Clock {
 public:
  explicit FakeClock(TimePoint t) : now_(t) {}
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;  // guards now_
  TimePoint now_;
};

// Keeps every line; lets a test wait for one.
class RecordingLogger : public Logger {
 public:
  // Formats at once with FormatLine so tests compare whole strings; the notify wakes any
  // WaitForLine.
  void Info(std::string_view msg, const Fields& fields) override {
    std::lock_guard lock(mu_);
    lines_.push_back(FormatLine(msg, fields));
    cv_.notify_all();
  }
  // Keeps message and fields apart so crash tests can check each field's key and the stack text.
  void Error(std::string_view msg, const Fields& fields) override {
    std::lock_guard lock(mu_);
    errors_.push_back({std::string(msg), fields});
    cv_.notify_all();
  }

  // The predicate is checked before waiting, so a line logged before the call also counts; false
  // after kDeadline.
  bool WaitForLine(const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  bool WaitForErrors(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return errors_.size() >= n; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::pair<std::string, Fields>> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  mutable std::mutex mu_;  // guards lines_, errors_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::pair<std::string, Fields>> errors_;
};

class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  // True once n runs have been counted, false if kDeadline passes first.
  bool WaitAtLeast(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return n_ >= n; });
  }
  int value() const {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  mutable std::mutex mu_;  // guards n_
  std::condition_variable cv_;
  int n_ = 0;
};

// Holds runs until opened.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns when opened or after kDeadline, so a gate never opened cannot hold a run thread for
  // longer.
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kDeadline, [&] { return open_; });
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // Stop has no effect when already stopped and still returns a handle on the runs under way, so
  // this also holds for tests that stopped earlier.
  void TearDown() override { EXPECT_TRUE(sched.Stop().WaitFor(kDeadline)); }

  // Moves the fake time to kT0 + offset and lets the scheduler see it.
  void SetTime(std::chrono::milliseconds offset) {
    clock.Set(At(kT0) + offset);
    sched.Wake();
  }

  FakeClock clock{At(kT0)};
  RecordingLogger log;
  // UTC makes every time in the activity lines end in "Z".
  Scheduler sched{clock, {.location = Location::UTC(), .logger = &log}};
};

TEST_F(SchedulerTest, FiresAtItsTimesAndReportsActivity) {
  Counter runs;
  auto id = sched.AddFunc("*/10 * * * * *", [&] { runs.Add(); });
  ASSERT_OK(id);
  EXPECT_EQ(*id, 1);
  sched.Start();
  ASSERT_TRUE(
      log.WaitForLine("schedule, now=2024-01-01T00:00:00Z, entry=1, next=2024-01-01T00:00:10Z"));

  SetTime(10s);
  ASSERT_TRUE(runs.WaitAtLeast(1));
  // Six activations missed (a suspended host, a clock jump) give one run, and
  // the next activation is counted from the time of waking.
  SetTime(65s);
  // At 65 s the due activation (20 s) fires once and next is counted from 65 s, giving 70 s.
  ASSERT_TRUE(runs.WaitAtLeast(2));
  ASSERT_TRUE(log.WaitForLine("run, now=2024-01-01T00:01:05Z, entry=1, next=2024-01-01T00:01:10Z"));
  ASSERT_TRUE(sched.Stop().WaitFor(kDeadline));

  EXPECT_EQ(runs.value(), 2);
  const std::vector<std::string> want = {
      "start",
      "schedule, now=2024-01-01T00:00:00Z, entry=1, next=2024-01-01T00:00:10Z",
      "wake, now=2024-01-01T00:00:10Z",
      "run, now=2024-01-01T00:00:10Z, entry=1, next=2024-01-01T00:00:20Z",
      "wake, now=2024-01-01T00:01:05Z",
      "run, now=2024-01-01T00:01:05Z, entry=1, next=2024-01-01T00:01:10Z",
      "stop",
  };
  EXPECT_EQ(log.lines(), want);
  const auto entries = sched.Entries();
  ASSERT_EQ(entries.size(), 1u);
  // After the run at 10 s next was 20 s; the wake at 65 s found that one due, so prev is 20 s, not
  // 60 s.
  EXPECT_EQ(entries[0].prev, At(kT0 + 20));  // the activation that was due
  EXPECT_EQ(entries[0].next, At(kT0 + 70));
}

TEST_F(SchedulerTest, IdsCountUpFromOneAndAreNeverReused) {
  auto noop = [] {};
  auto first = sched.AddFunc("@daily", noop);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 1);
  // Five fields are rejected, and the failed call takes no id, so the next one is 2.
  auto bad = sched.AddFunc("0 */5 * * *", noop);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expected exactly 6 fields, found 5: 0 */5 * * *");
  auto second = sched.AddFunc("@hourly", noop);
  ASSERT_OK(second);
  EXPECT_EQ(*second, 2);
  sched.Remove(*first);
  // An id never handed out is ignored and logs nothing, since the loop is not running.
  sched.Remove(42);
  auto third = sched.AddFunc("@weekly", noop);
  ASSERT_OK(third);
  EXPECT_EQ(*third, 3);

  auto entries = sched.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, 2);
  EXPECT_EQ(entries[1].id, 3);
  EXPECT_EQ(entries[0].next, std::nullopt);  // not started yet

  sched.Start();
  ASSERT_TRUE(
      log.WaitForLine("schedule, now=2024-01-01T00:00:00Z, entry=3, next=2024-01-07T00:00:00Z"));
  entries = sched.Entries();
  // Entry 2 is @hourly; from kT0 its first activation is kT0+3600.
  EXPECT_EQ(entries[0].next, At(kT0 + 3600));
}

TEST_F(SchedulerTest, AddAndRemoveWhileRunning) {
  sched.Start();
  ASSERT_TRUE(log.WaitForLine("start"));
  Counter removed_runs, kept_runs;
  // At 0.7 s past kT0 the added lines show 00:00:00Z and @every 90s gives 00:01:30, since the
  // adding time is cut to whole seconds.
  SetTime(700ms);
  auto removed = sched.AddFunc("0 * * * * *", [&] { removed_runs.Add(); });
  auto kept = sched.AddFunc("0 * * * * *", [&] { kept_runs.Add(); });
  // Counted from the moment of adding, cut to whole seconds.
  auto every = sched.AddFunc("@every 90s", [] {});
  ASSERT_OK(removed);
  ASSERT_OK(kept);
  ASSERT_OK(every);
  // Removed before its first firing, so entry 1 never runs; the lines keep call order.
  sched.Remove(*removed);

  // Second 0 of the next minute is kT0+60: entries 1 and 2 were due then, entry 3 not until
  // kT0+90.
  SetTime(60s);
  ASSERT_TRUE(kept_runs.WaitAtLeast(1));
  ASSERT_TRUE(sched.Stop().WaitFor(kDeadline));
  EXPECT_EQ(removed_runs.value(), 0);
  const std::vector<std::string> want = {
      "start",
      "added, now=2024-01-01T00:00:00Z, entry=1, next=2024-01-01T00:01:00Z",
      "added, now=2024-01-01T00:00:00Z, entry=2, next=2024-01-01T00:01:00Z",
      "added, now=2024-01-01T00:00:00Z, entry=3, next=2024-01-01T00:01:30Z",
      "removed, entry=1",
      "wake, now=2024-01-01T00:01:00Z",
      "run, now=2024-01-01T00:01:00Z, entry=2, next=2024-01-01T00:02:00Z",
      "stop",
  };
  EXPECT_EQ(log.lines(), want);
}

// Each run blocks at the gate, so three firings leave three live runs of one job: a firing starts
// a new run even while earlier ones hold.
TEST_F(SchedulerTest, OverlappingRunsAreNotSkipped) {
  Gate gate;
  Counter started;
  ASSERT_OK(sched.AddFunc("* * * * * *", [&] {
    started.Add();
    gate.Pass();
  }));
  sched.Start();
  ASSERT_TRUE(log.WaitForLine("start"));
  SetTime(1s);
  ASSERT_TRUE(started.WaitAtLeast(1));
  SetTime(2s);
  ASSERT_TRUE(started.WaitAtLeast(2));
  SetTime(3s);
  ASSERT_TRUE(started.WaitAtLeast(3));
  EXPECT_EQ(sched.runs().Active(), 3u);

  // Stopping the loop leaves the runs going; the handle waits for them.
  Runs runs = sched.Stop();
  EXPECT_EQ(runs.Active(), 3u);
  // The handle from Stop still tracks runs begun before it, so WaitFor only succeeds after the
  // gate lets them end.
  gate.Open();
  EXPECT_TRUE(runs.WaitFor(kDeadline));
}

// Two jobs throw at every firing, so two firings give four "panic" reports; a thrown int has no
// message and is reported as "unknown exception".
TEST_F(SchedulerTest, ACrashEndsOnlyItsRun) {
  Counter calls;
  ASSERT_OK(sched.AddFunc("* * * * * *", [&] {
    calls.Add();
    throw std::runtime_error("boom");
  }));
  ASSERT_OK(sched.AddFunc("* * * * * *", [] { throw 42; }));
  sched.Start();
  ASSERT_TRUE(log.WaitForLine("start"));
  SetTime(1s);
  ASSERT_TRUE(log.WaitForErrors(2));
  SetTime(2s);
  ASSERT_TRUE(calls.WaitAtLeast(2));
  ASSERT_TRUE(log.WaitForErrors(4));

  std::vector<std::string> texts;
  for (const auto& [msg, fields] : log.errors()) {
    EXPECT_EQ(msg, "panic");
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].first, "error");
    EXPECT_EQ(fields[1].first, "stack");
    EXPECT_TRUE(fields[1].second.starts_with("...\n")) << fields[1].second;
    EXPECT_LE(fields[1].second.size(), 64u * 1024);
    texts.push_back(fields[0].second);
  }
  // Run threads report in no fixed order, so the texts are sorted before comparing.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"boom", "boom", "unknown exception", "unknown exception"}));
}

// A second Start or Stop adds no line, so each pair logs one "start" and one "stop".
TEST_F(SchedulerTest, StartAndStopAreIdempotentAndRestartable) {
  ASSERT_OK(sched.AddFunc("@hourly", [] {}));
  sched.Start();
  sched.Start();
  ASSERT_TRUE(log.WaitForLine("start"));
  sched.Stop();
  sched.Stop();
  EXPECT_EQ(log.lines().back(), "stop");

  // Moving the time while stopped starts nothing; a restart schedules afresh.
  SetTime(2h + 30min);
  // Activations at 01:00 and 02:00 passed while stopped and do not run; the restart computes next
  // from 02:30, which is 03:00.
  sched.Start();
  ASSERT_TRUE(
      log.WaitForLine("schedule, now=2024-01-01T02:30:00Z, entry=1, next=2024-01-01T03:00:00Z"));
  sched.Stop();
  const std::vector<std::string> want = {
      "start", "schedule, now=2024-01-01T00:00:00Z, entry=1, next=2024-01-01T01:00:00Z", "stop",
      "start", "schedule, now=2024-01-01T02:30:00Z, entry=1, next=2024-01-01T03:00:00Z", "stop",
  };
  EXPECT_EQ(log.lines(), want);
}

// Kolkata is +05:30, so kT0 shows as 05:30. Entry 1 uses that zone: 09:00 the same day. Entry 2's
// Tokyo 09:00 (+09:00) on 1 January is exactly kT0, not after it, so next is the 2nd at 00:00Z,
// shown as 05:30 local.
TEST(SchedulerZoneTest, TimesAreShownInTheSchedulerZone) {
  auto kolkata = Location::Load("Asia/Kolkata");
  ASSERT_OK(kolkata);
  FakeClock clock{At(kT0)};
  RecordingLogger log;
  Scheduler sched{clock, {.location = *kolkata, .logger = &log}};
  ASSERT_OK(sched.AddFunc("0 0 9 * * *", [] {}));
  ASSERT_OK(sched.AddFunc("CRON_TZ=Asia/Tokyo 0 0 9 * * *", [] {}));
  sched.Start();
  sched.Stop();
  const std::vector<std::string> want = {
      "start",
      "schedule, now=2024-01-01T05:30:00+05:30, entry=1, next=2024-01-01T09:00:00+05:30",
      "schedule, now=2024-01-01T05:30:00+05:30, entry=2, next=2024-01-02T05:30:00+05:30",
      "stop",
  };
  EXPECT_EQ(log.lines(), want);
}

// No logger, so a Counter on the runs is the only signal; two runs need the real clock to pass at
// least one second boundary.
TEST(SchedulerRealClockTest, FiresOnTheSystemClock) {
  Counter runs;
  Scheduler sched{util::SystemClock(), {.location = Location::UTC()}};
  ASSERT_OK(sched.AddFunc("* * * * * *", [&] { runs.Add(); }));
  sched.Start();
  EXPECT_TRUE(runs.WaitAtLeast(2));
  EXPECT_TRUE(sched.Stop().WaitFor(kDeadline));
}

// On Linux each entry under /proc/self/task is one thread of this process.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(SchedulerPoolTest, EndedRunsLendTheirThreadAndIdleThreadsEndWithTheScheduler) {
  const int before = ThreadCount();
  {
    FakeClock clock{At(kT0)};
    RecordingLogger log;
    Scheduler sched{clock, {.location = Location::UTC(), .logger = &log}};
    std::mutex mu;
    std::vector<std::thread::id> ids;  // guarded by mu
    Counter runs;
    ASSERT_OK(sched.AddFunc("* * * * * *", [&] {
      {
        std::lock_guard lock(mu);
        ids.push_back(std::this_thread::get_id());
      }
      runs.Add();
    }));
    sched.Start();
    ASSERT_TRUE(log.WaitForLine("start"));
    for (int i = 1; i <= 3; ++i) {
      clock.Set(At(kT0 + i));
      sched.Wake();
      ASSERT_TRUE(runs.WaitAtLeast(i));
      // Waiting for the run to end before the next firing lets the idle thread take it instead of
      // a new one.
      ASSERT_TRUE(sched.runs().WaitFor(kDeadline));
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(ids.size(), 3u);
    // Every run ended before the next firing, so one thread served them all.
    EXPECT_EQ(ids[1], ids[0]);
    EXPECT_EQ(ids[2], ids[0]);
  }
  // Idle pool threads end on their own after the scheduler is destroyed, so poll until the count
  // falls back.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (ThreadCount() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(ThreadCount(), before);
}

// With no fields only the word is written; each field adds ", key=value" in order.
TEST(FormatLineTest, JoinsFields) {
  EXPECT_EQ(FormatLine("stop", {}), "stop");
  EXPECT_EQ(FormatLine("removed", {{"entry", "7"}}), "removed, entry=7");
  EXPECT_EQ(FormatLine("wake", {{"now", "a"}, {"x", "b"}}), "wake, now=a, x=b");
}

}  // namespace
}  // namespace vornik::util::cron
