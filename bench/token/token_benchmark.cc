// Cost of making one token in each style, over the system clock and random
// source.
#include <benchmark/benchmark.h>

#include "veltra/core/token/token.h"

namespace veltra::core::token {
namespace {

// The generator is built before the loop, so its setup stays out of the time per token.
void BM_Generate(benchmark::State& state, const char* style) {
  auto config = config::DefaultConfig();
  config->TokenStyle = style;
  auto generator = NewGenerator(config);
  for (auto _ : state) {
    auto token = generator->Generate("1000", "default");
    if (!token) state.SkipWithError(token.error().Text().c_str());
    // Makes the compiler treat the token as used, so it can't drop work whose result goes nowhere.
    benchmark::DoNotOptimize(token);
  }
}

// The second argument names the case, as in BM_Generate/uuid, and the third is passed as `style`.
BENCHMARK_CAPTURE(BM_Generate, uuid, "uuid");
BENCHMARK_CAPTURE(BM_Generate, simple, "simple");
BENCHMARK_CAPTURE(BM_Generate, random32, "random32");
BENCHMARK_CAPTURE(BM_Generate, random64, "random64");
BENCHMARK_CAPTURE(BM_Generate, random128, "random128");
BENCHMARK_CAPTURE(BM_Generate, jwt, "jwt");
BENCHMARK_CAPTURE(BM_Generate, hash, "hash");
BENCHMARK_CAPTURE(BM_Generate, timestamp, "timestamp");
BENCHMARK_CAPTURE(BM_Generate, tik, "tik");

// Makes one token before the loop and validates that same token in each iteration, so generation
// isn't timed. One generator does both, under one configuration.
void BM_ValidateJWT(benchmark::State& state) {
  auto config = config::DefaultConfig();
  config->TokenStyle = "jwt";
  auto generator = NewGenerator(config);
  const std::string token = generator->Generate("1000", "default").value();
  for (auto _ : state) {
    auto st = generator->ValidateJWT(token);
    if (!st) state.SkipWithError(st.error().Text().c_str());
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_ValidateJWT);

}  // namespace
}  // namespace veltra::core::token
