// Cost of one log record: formatting a JSON line with a few fields, and the
// whole path through a logger writing to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "pkg/util/log/core.h"
#include "pkg/util/log/format.h"
#include "pkg/util/log/log.h"

namespace {

using namespace vornik::log;

void BM_FormatJson(benchmark::State& state) {
  Value stage("fetch"), id(uint64_t{123456789}), name("BASH <script>"), ok(true);
  Record r{std::chrono::system_clock::now(),
           Level::kInfo,
           "upload",
           std::source_location::current(),
           {{"stage", &stage}, {"task id", &id}, {"task name", &name}, {"done", &ok}}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatJson(r, FilePath::kFull));
  }
}
BENCHMARK(BM_FormatJson);

void BM_LogToDevNull(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Core core(Core::Options{nullptr, fd});
  if (!core.Init("", "bench", 4, {}, {})) state.SkipWithError("set-up failed");
  Entry e = core.Logger().WithField("stage", "fetch").WithField("task id", 42);
  for (auto _ : state) {
    e.WithField("task status", "RUNNING").Info("upload");
  }
  ::close(fd);
}
BENCHMARK(BM_LogToDevNull);

}  // namespace

BENCHMARK_MAIN();
