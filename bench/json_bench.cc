/*
 * Times parsing of a generated JSON array of task-like objects at 64, 512, 4096 and 32768
 * elements, fitting a linear complexity. It also times HTML-safe encoding of a 4096-element array.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/util/json/json.h"

namespace {

// An array of n task-like objects; time per byte should stay flat as n grows.
std::string Document(std::int64_t n) {
  std::string text = "[";
  for (std::int64_t i = 0; i < n; ++i) {
    // A comma goes only between elements, so the text stays valid JSON for every n, including 0.
    if (i > 0) text += ",";
    text += R"({"taskId":")" + std::to_string(i) +
            R"(","type":"BASH","timeout":60,"content":"echo hello <world> & more"})";
  }
  return text + "]";
}

void BM_Parse(benchmark::State& state) {
  const std::string text = Document(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(vornik::util::json::Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Parse)->RangeMultiplier(8)->Range(64, 64 << 9)->Complexity(benchmark::oN);

void BM_EncodeHtmlSafe(benchmark::State& state) {
  // The document is parsed once outside the loop, so only the encoding is timed; *doc assumes the
  // parse succeeded.
  const auto doc = vornik::util::json::Parse(Document(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vornik::util::json::EncodeHtmlSafe(*doc));
}
BENCHMARK(BM_EncodeHtmlSafe)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
