// Cron firing delay with 1000 jobs due every second, the scheduler's idle CPU,
// and one plugin check pass over 100 plugins whose check scripts sleep 10 s.
//
//   build/dynamic/bench/cron_bench [seconds]
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "extkeeper/pkg/server/exec.h"
#include "pkg/util/clock.h"
#include "pkg/util/cron/scheduler.h"
#include "pkg/util/path.h"
#include "pkg/worker/check.h"

namespace {

using namespace std::chrono;
using vornik::util::cron::Scheduler;

// Sums user and system CPU time of the whole process, seconds plus microseconds over 1e6. For
// example, 1 s 500000 µs user and 0 s 250000 µs system gives 1.75.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// On Linux, ru_maxrss is the process's peak resident set in kilobytes. It is a high-water mark, so
// each later benchmark reports at least the previous peak.
long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Each entry of /proc/self/task is one thread of this process, so the count includes the calling
// thread and the sampler's own thread.
int Threads() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Samples the thread count until stopped; keeps the peak.
class ThreadSampler {
 public:
  // Sampling starts on construction and runs every 20 ms until Peak stops and joins the thread, so
  // a thread that lives less than one interval may not be counted.
  ThreadSampler()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            // The load and the store are separate steps, but only the sampling thread writes
            // peak_, so no update is lost.
            peak_ = std::max(peak_.load(), Threads());
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  int Peak() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<int> peak_{0};
  std::jthread thread_;
};

void FiringDelay(int secs) {
  constexpr int kJobs = 1000;
  Scheduler s(vornik::util::SystemClock());
  // Each run only stamps its start; anything heavier would measure the job.
  std::vector<system_clock::time_point> starts(static_cast<size_t>(kJobs) * (secs + 2));
  // Gives each run its own slot in starts. The vector holds one slot per job per second plus two
  // seconds of slack; with 10 s that is 12000 slots, and runs past the end are counted but not
  // stored.
  std::atomic<size_t> next{0};
  for (int i = 0; i < kJobs; ++i) {
    // The header describes these six-field specs as due every second, so every job should run once
    // per second.
    auto added = s.AddFunc("* * * * * *", [&] {
      auto now = system_clock::now();
      size_t slot = next.fetch_add(1);
      if (slot < starts.size()) starts[slot] = now;
    });
    // Any rejected spec ends the benchmark with status 1 before the scheduler starts.
    if (!added) {
      std::fprintf(stderr, "add: %s\n", added.error().message().c_str());
      std::exit(1);
    }
  }
  ThreadSampler sampler;
  s.Start();
  std::this_thread::sleep_for(secs * 1s);
  s.Stop().Wait();
  const int peak_threads = sampler.Peak();
  std::vector<double> delays_ms;
  // next also counts runs that found no free slot, so it is capped at the vector's size.
  for (size_t i = 0; i < std::min(next.load(), starts.size()); ++i) {
    // The due time is the whole second just passed.
    delays_ms.push_back(duration<double, std::milli>(starts[i] - floor<seconds>(starts[i])).count());
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  // Takes the sorted sample at index p·(n−1), truncated. With 10000 delays, p 0.99 reads index
  // 9899 and p 1.0 reads the maximum; with no samples it returns 0.
  auto pct = [&](double p) {
    return delays_ms.empty() ? 0.0 : delays_ms[static_cast<size_t>(p * (delays_ms.size() - 1))];
  };
  std::printf(
      "firing delay, %d jobs every second, %d s: %zu runs, p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms (target p99 <= 10 ms); peak threads %d; peak RSS %ld KiB\n",
      kJobs, secs, delays_ms.size(), pct(0.5), pct(0.99), pct(1.0), peak_threads, PeakRssKiB());
}

// The CPU measured is the whole process's over the sleep. The loop first waits up to 500 × 10 ms
// for every thread but the main one to end, so run threads left from FiringDelay are not counted.
void IdleCpu(int secs) {
  // Let the run threads of the firing benchmark end first.
  for (int i = 0; i < 500 && Threads() > 1; ++i) std::this_thread::sleep_for(10ms);
  Scheduler s(vornik::util::SystemClock());
  // The printed label calls these jobs yearly; errors from AddFunc are ignored here.
  for (int i = 0; i < 1000; ++i) (void)s.AddFunc("0 0 0 1 1 *", [] {});
  s.Start();
  double before = CpuSeconds();
  std::this_thread::sleep_for(secs * 1s);
  double used = CpuSeconds() - before;
  s.Stop();
  std::printf("idle scheduler, 1000 yearly jobs, %d s: %.3f ms CPU\n", secs, used * 1000);
}

// Creates 100 plugins under a temporary root named by the process id. Each has a check.sh that
// sleeps 10 s and is made executable by owner_all. The benchmark then times one CheckPass over all
// of them and counts results whose check message equals the deadline text.
void CheckPassBench() {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("cron-bench-" + std::to_string(getpid()));
  // Set before any plugin directory is computed, so the per-plugin directories are derived with
  // this path in place.
  vornik::util::SetCurrentFileForTesting((root / "bin" / "agent").string());
  std::vector<vornik::extkeeper::PluginInfo> plugins;
  for (int i = 0; i < 100; ++i) {
    vornik::extkeeper::PluginInfo p;
    p.Name = "p" + std::to_string(i);
    p.Version = "1.0";
    fs::path dir = vornik::util::GetOneInstalledPluginVersionDir(p.Name, p.Version);
    fs::create_directories(dir);
    std::ofstream(dir / "check.sh") << "#!/bin/sh\nsleep 10\n";
    fs::permissions(dir / "check.sh", fs::perms::owner_all);
    plugins.push_back(p);
  }
  ThreadSampler sampler;
  auto start = steady_clock::now();
  vornik::worker::PluginPollResult batch = vornik::worker::CheckPass(plugins);
  double took = duration<double>(steady_clock::now() - start).count();
  size_t deadline_errors = 0;
  for (const auto& r : batch.Results) {
    if (r.Check && r.Check->Message == "context deadline exceeded") ++deadline_errors;
  }
  std::printf(
      "check pass, 100 plugins sleeping 10 s: %.2f s (target about 3 s, at most 3.5 s); "
      "%zu cut at the limit; peak threads %d; peak RSS %ld KiB\n",
      took, deadline_errors, sampler.Peak(), PeakRssKiB());
  // Removes the whole temporary tree, including every plugin directory created above.
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 10 s; atoi gives 0 for a non-numeric argument, which makes both timed phases run
  // for 0 s.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  // IdleCpu depends on this order, because it waits for the run threads left by FiringDelay.
  FiringDelay(seconds);
  IdleCpu(seconds);
  CheckPassBench();
  return 0;
}
