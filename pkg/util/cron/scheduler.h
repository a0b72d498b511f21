// The cron scheduler: jobs under rules, each firing run on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/cron/rule.h"
#include "pkg/util/cron/tz.h"
#include "pkg/util/status.h"

namespace vornik::util::cron {

using EntryID = int64_t;

// Receives the scheduler's activity. Called from the scheduler's loop, from
// run threads and from callers of AddFunc/Remove, never with an internal lock
// held; implementations must be thread-safe and must not call Start or Stop
// (the loop thread would wait for itself).
class Logger {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  virtual ~Logger() = default;
  // Activity: "start"; "schedule" (now, entry, next) per entry at start;
  // "wake" (now); "run" (now, entry, next) per job started; "added" (now,
  // entry, next) and "removed" (entry) while running; "stop".
  virtual void Info(std::string_view msg, const Fields& fields) = 0;
  // A job crashed: "panic" with "error" (the exception's text) and "stack"
  // ("...\n" and up to 64 KiB of the run thread's stack trace). The cron
  // manager writes these at info level like the activity lines.
  virtual void Error(std::string_view msg, const Fields& fields) = 0;
};

// One line for an activity record: the word, then ", key=value" per field
// ("run, now=2024-01-01T00:00:10Z, entry=1, next=2024-01-01T00:00:20Z").
std::string FormatLine(std::string_view msg, const Logger::Fields& fields);

struct Entry {
  EntryID id = 0;
  std::shared_ptr<const Schedule> schedule;
  // Next activation; unset before Start() and when the rule has none left.
  std::optional<TimePoint> next;
  // The last activation that started a run.
  std::optional<TimePoint> prev;
};

// A handle on the runs under way, valid after the scheduler is gone.
class Runs {
 public:
  size_t Active() const;
  // Blocks until no run is under way.
  void Wait() const;
  // Like Wait() with a time limit; true when no run is under way.
  bool WaitFor(std::chrono::steady_clock::duration limit) const;

 private:
  friend class Scheduler;
  struct State;
  Runs() = default;
  std::shared_ptr<State> state_;
};

struct SchedulerOptions {
  // Zone of rules without a zone prefix, and of the times in activity lines.
  Location location = Location::Local();
  // Receives activity and crash reports; none when null. Must outlive the
  // scheduler and every run it started.
  Logger* logger = nullptr;
  // Longest real-time sleep before the clock is read again, so that a jump of
  // the wall clock or a suspended host delays a firing by at most this much.
  std::chrono::steady_clock::duration max_sleep = std::chrono::minutes(1);
};

// Thread-safe. The clock must outlive the scheduler.
class Scheduler {
 public:
  explicit Scheduler(const util::Clock& clock, SchedulerOptions options = {});
  // Stops the loop; runs under way continue and are not waited for.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job under `rule` (see rule.h). Ids count up from 1 and are never
  // reused; a rejected rule uses none. Every firing runs `job` on a thread of
  // its own, also while an earlier run of it is still going; an exception that
  // escapes `job` is reported as "panic" and ends only that run. Threads of
  // ended runs wait a while for the next firing instead of exiting, so that
  // many jobs due at once start without a thread creation each.
  Result<EntryID> AddFunc(std::string_view rule, std::function<void()> job);
  EntryID AddSchedule(std::shared_ptr<const Schedule> schedule, std::function<void()> job);
  // Removes the entry; unknown ids are ignored. Runs under way continue.
  void Remove(EntryID id);
  // The entries, by id.
  std::vector<Entry> Entries() const;

  // Starts the loop on a thread of its own; no effect while running.
  void Start();
  // Ends the loop and returns once it has ended (no effect when stopped). The
  // result lets the caller wait for the runs under way.
  Runs Stop();
  Runs runs() const { return runs_; }

  // Makes the loop read the clock again now. The real clock needs no help; a
  // test that moves a fake clock calls this afterwards.
  void Wake();

 private:
  struct Job;
  struct Pool;
  struct Line {
    bool error;  // Logger::Error rather than Info
    std::string msg;
    Logger::Fields fields;
  };
  using Lines = std::vector<Line>;

  void Loop();
  // Starts a run of each job, each on a thread of its own; reports a failure
  // to start in `lines`.
  void StartRuns(const std::vector<Job*>& due, Lines& lines);
  void Emit(const Lines& lines) const;
  std::string Format(std::optional<TimePoint> t) const;

  const util::Clock& clock_;
  const SchedulerOptions options_;
  Runs runs_;
  std::shared_ptr<Pool> pool_;  // idle run threads; shared with them

  std::mutex lifecycle_mu_;  // serialises Start and Stop; guards loop_
  std::jthread loop_;

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::vector<Job> jobs_;  // in id order
  EntryID last_id_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  bool woken_ = false;  // Add, Remove or Wake happened since the loop last looked
};

}  // namespace vornik::util::cron
