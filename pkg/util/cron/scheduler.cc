#include "pkg/util/cron/scheduler.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <system_error>
#include <utility>

namespace vornik::util::cron {

struct Scheduler::Job {
  Entry entry;
  std::shared_ptr<const std::function<void()>> fn;
};

// The threads that carry runs. Runs wait in one queue; a thread takes the
// next one as soon as it is free, so quick runs due together are carried by a
// few threads without a wake-up each, while every run still finds a thread of
// its own when others take long: a submission wakes one idle thread or starts
// a new one per run. A thread idle for kIdleLife ends; so do idle threads once
// the scheduler is gone.
struct Scheduler::Pool {
  static constexpr std::chrono::seconds kIdleLife{10};
  struct Task {
    std::function<void()> run;
    // Called once the thread is ready for more, so that whoever sees the run
    // end can count on its thread being available.
    std::function<void()> done;
  };

  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  std::deque<Task> queue;
  size_t idle = 0;    // threads waiting and not yet called
  size_t called = 0;  // wake-ups granted and not yet taken
  bool closed = false;

  // Queues the tasks; returns how many new threads must be started to give
  // every task a thread (idle ones are woken here).
  size_t Submit(std::vector<Task>& tasks) {
    size_t wake;
    {
      std::lock_guard lock(mu);
      for (Task& t : tasks) queue.push_back(std::move(t));
      wake = std::min(idle, tasks.size());
      idle -= wake;
      called += wake;
    }
    for (size_t i = 0; i < wake; ++i) cv.notify_one();
    return tasks.size() - wake;
  }

  // Takes up to `n` tasks that no thread has taken yet out of the queue.
  std::vector<Task> Withdraw(size_t n) {
    std::vector<Task> out;
    std::lock_guard lock(mu);
    while (n-- > 0 && !queue.empty()) {
      out.push_back(std::move(queue.back()));
      queue.pop_back();
    }
    return out;
  }

  // The body of a run thread.
  static void Serve(const std::shared_ptr<Pool>& pool) {
    std::unique_lock lock(pool->mu);
    for (;;) {
      while (!pool->queue.empty()) {
        Task task = std::move(pool->queue.front());
        pool->queue.pop_front();
        lock.unlock();
        task.run();
        lock.lock();
        if (!pool->queue.empty()) {
          lock.unlock();
          task.done();
          lock.lock();
          continue;
        }
        ++pool->idle;
        lock.unlock();
        task.done();
        lock.lock();
        if (!pool->WaitCalled(lock)) return;
      }
      // Started or woken for a task another thread already took.
      ++pool->idle;
      if (!pool->WaitCalled(lock)) return;
    }
  }

  // Waits, counted in `idle`, to be called; false when the thread is to end.
  // A call granted before the pool closed is still taken.
  bool WaitCalled(std::unique_lock<std::mutex>& lock) {
    const bool woken = cv.wait_for(lock, kIdleLife, [&] { return called > 0 || closed; });
    if (woken && called > 0) {
      --called;
      return true;
    }
    --idle;  // not called: still counted as idle
    return false;
  }

  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

struct Runs::State {
  mutable std::mutex mu;  // guards active
  mutable std::condition_variable cv;
  size_t active = 0;
};

size_t Runs::Active() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

void Runs::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->active == 0; });
}

bool Runs::WaitFor(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->active == 0; });
}

std::string FormatLine(std::string_view msg, const Logger::Fields& fields) {
  std::string line(msg);
  for (const auto& [key, value] : fields) line += ", " + key + "=" + value;
  return line;
}

namespace {

constexpr size_t kMaxStack = 64 * 1024;

std::string StackTrace() {
  void* frames[128];
  const int n = backtrace(frames, 128);
  std::string out = "...\n";
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n && out.size() < kMaxStack; ++i) {
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  free(symbols);
  if (out.size() > kMaxStack) out.resize(kMaxStack);
  return out;
}

// Runs one firing; a crash is reported and ends only this run.
void RunCaught(const std::function<void()>& job, Logger* logger) {
  std::string error;
  try {
    job();
    return;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  if (logger != nullptr) logger->Error("panic", {{"error", error}, {"stack", StackTrace()}});
}

}  // namespace

Scheduler::Scheduler(const util::Clock& clock, SchedulerOptions options)
    : clock_(clock), options_(std::move(options)) {
  runs_.state_ = std::make_shared<Runs::State>();
  pool_ = std::make_shared<Pool>();
}

Scheduler::~Scheduler() {
  Stop();
  pool_->Close();
}

Result<EntryID> Scheduler::AddFunc(std::string_view rule, std::function<void()> job) {
  VORNIK_ASSIGN_OR_RETURN(std::shared_ptr<const Schedule> schedule,
                          ParseRule(rule, options_.location));
  return AddSchedule(std::move(schedule), std::move(job));
}

EntryID Scheduler::AddSchedule(std::shared_ptr<const Schedule> schedule,
                               std::function<void()> job) {
  Lines lines;
  EntryID id;
  {
    std::lock_guard lock(mu_);
    id = ++last_id_;
    Job j;
    j.entry.id = id;
    j.entry.schedule = std::move(schedule);
    j.fn = std::make_shared<const std::function<void()>>(std::move(job));
    if (running_) {
      const TimePoint now = clock_.Now();
      j.entry.next = j.entry.schedule->Next(now);
      lines.push_back(
          {false,
           "added",
           {{"now", Format(now)}, {"entry", std::to_string(id)}, {"next", Format(j.entry.next)}}});
      woken_ = true;
    }
    jobs_.push_back(std::move(j));
  }
  cv_.notify_all();
  Emit(lines);
  return id;
}

void Scheduler::Remove(EntryID id) {
  Lines lines;
  {
    std::lock_guard lock(mu_);
    auto it =
        std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.entry.id == id; });
    if (it == jobs_.end()) return;
    jobs_.erase(it);
    if (running_) {
      lines.push_back({false, "removed", {{"entry", std::to_string(id)}}});
      woken_ = true;
    }
  }
  cv_.notify_all();
  Emit(lines);
}

std::vector<Entry> Scheduler::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const Job& j : jobs_) out.push_back(j.entry);
  return out;
}

void Scheduler::Start() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
  }
  loop_ = std::jthread([this] { Loop(); });
}

Runs Scheduler::Stop() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (!running_) return runs_;
    stopping_ = true;
  }
  cv_.notify_all();
  loop_.join();
  return runs_;
}

void Scheduler::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void Scheduler::Loop() {
  Lines lines;
  std::unique_lock lock(mu_);
  TimePoint now = clock_.Now();
  lines.push_back({false, "start", {}});
  for (Job& j : jobs_) {
    j.entry.next = j.entry.schedule->Next(now);
    lines.push_back({false,
                     "schedule",
                     {{"now", Format(now)},
                      {"entry", std::to_string(j.entry.id)},
                      {"next", Format(j.entry.next)}}});
  }
  for (;;) {
    if (!lines.empty()) {
      lock.unlock();
      Emit(lines);
      lines.clear();
      lock.lock();
    }
    std::optional<TimePoint> earliest;
    for (const Job& j : jobs_) {
      if (j.entry.next && (!earliest || *j.entry.next < *earliest)) earliest = j.entry.next;
    }
    const auto woken = [&] { return stopping_ || woken_; };
    if (!earliest) {
      cv_.wait(lock, woken);
    } else if (const auto wait = *earliest - clock_.Now(); wait > wait.zero()) {
      cv_.wait_for(lock,
                   std::min(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait),
                            options_.max_sleep),
                   woken);
    }
    if (stopping_) break;
    woken_ = false;

    now = clock_.Now();
    std::vector<Job*> due;
    for (Job& j : jobs_) {
      if (j.entry.next && *j.entry.next <= now) due.push_back(&j);
    }
    // Woken early (a change, a wall-clock jump backwards, the sleep limit):
    // nothing to report, just wait again.
    if (due.empty()) continue;
    std::stable_sort(due.begin(), due.end(),
                     [](const Job* a, const Job* b) { return *a->entry.next < *b->entry.next; });
    lines.push_back({false, "wake", {{"now", Format(now)}}});
    // Every due run is under way before anything else is computed.
    StartRuns(due, lines);
    for (Job* j : due) {
      j->entry.prev = j->entry.next;
      j->entry.next = j->entry.schedule->Next(now);
      lines.push_back({false,
                       "run",
                       {{"now", Format(now)},
                        {"entry", std::to_string(j->entry.id)},
                        {"next", Format(j->entry.next)}}});
    }
  }
  running_ = false;
  lock.unlock();
  lines.push_back({false, "stop", {}});
  Emit(lines);
}

void Scheduler::StartRuns(const std::vector<Job*>& due, Lines& lines) {
  std::shared_ptr<Runs::State> state = runs_.state_;
  {
    std::lock_guard lock(state->mu);
    state->active += due.size();
  }
  auto done = [state] {
    std::lock_guard lock(state->mu);
    --state->active;
    state->cv.notify_all();
  };
  std::vector<Pool::Task> tasks;
  tasks.reserve(due.size());
  for (const Job* j : due) {
    tasks.push_back({.run = [job = j->fn, logger = options_.logger] { RunCaught(*job, logger); },
                     .done = done});
  }
  size_t failed = 0;
  for (size_t n = pool_->Submit(tasks); n > 0; --n) {
    try {
      // Detached: a run may outlive the scheduler (Runs tells when it ends).
      std::thread(&Pool::Serve, pool_).detach();
    } catch (const std::system_error& e) {
      ++failed;
      lines.push_back({true, "panic", {{"error", e.what()}, {"stack", StackTrace()}}});
    }
  }
  // As many queued runs as threads failed to start are not run, so that
  // every run left has a thread coming.
  for (Pool::Task& t : pool_->Withdraw(failed)) t.done();
}

void Scheduler::Emit(const Lines& lines) const {
  if (options_.logger == nullptr) return;
  for (const Line& line : lines) {
    if (line.error) {
      options_.logger->Error(line.msg, line.fields);
    } else {
      options_.logger->Info(line.msg, line.fields);
    }
  }
}

std::string Scheduler::Format(std::optional<TimePoint> t) const {
  if (!t) return "0001-01-01T00:00:00Z";
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count(),
                       options_.location);
}

}  // namespace vornik::util::cron
