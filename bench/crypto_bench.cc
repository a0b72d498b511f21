/*
 * Measures AES-256 encryption and HMAC-SHA256 over a 64 KiB buffer with one fixed 40-character
 * key. Bytes processed are set per iteration, so throughput is reported, and DoNotOptimize keeps
 * each result from being discarded.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/util/crypto.h"

namespace {

const std::string kKey = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

void BM_AES256Encrypt64KiB(benchmark::State& state) {
  const std::string body(64 * 1024, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(vornik::util::AES256Encrypt(kKey, body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * body.size());
}
BENCHMARK(BM_AES256Encrypt64KiB);

void BM_HmacSha256_64KiB(benchmark::State& state) {
  const std::string body(64 * 1024, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(vornik::util::HmacSha256(kKey, body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * body.size());
}
BENCHMARK(BM_HmacSha256_64KiB);

}  // namespace

BENCHMARK_MAIN();
