// Cost of running a trivial program through the process runner, against a
// bare posix_spawn + waitpid of the same program.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "pkg/util/process.h"

// Passed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace {

// This baseline only spawns and reaps /bin/true, with no pipes, no timeout and no check of the
// exit status.
void BM_BarePosixSpawn(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
  }
}
// Wall time is used because most of the cost is spent in the child and in waiting, not in this
// thread's CPU.
BENCHMARK(BM_BarePosixSpawn)->UseRealTime();

void BM_ExecShellTrue(benchmark::State& state) {
  for (auto _ : state) {
    // Runs with a 10 s limit; the first failure stops the benchmark and records its message.
    auto r = vornik::util::ExecShell(std::chrono::seconds(10), "/bin/true", {});
    if (!r.status) {
      state.SkipWithError(r.status.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ExecShellTrue)->UseRealTime();

void BM_RunEcho(benchmark::State& state) {
  for (auto _ : state) {
    auto r = vornik::util::NewProcessCmd("/bin/echo", {"hello"}, std::chrono::seconds(10)).Run();
    // Keeps the captured output from being optimised away.
    benchmark::DoNotOptimize(r.output);
  }
}
BENCHMARK(BM_RunEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
