// Costs of the JSON forms on the authentication path: writing and reading
// the per-token record, and escaping a string that needs it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "veltra/core/manager/manager.h"
#include "veltra/platform/json/json.h"

namespace veltra::platform::json {
namespace {

constexpr int64_t kCreate = 1700000000;
constexpr int64_t kActive = 1700003600;

// The record written at login and at each renewal.
void BM_EncodeTokenInfo(benchmark::State& state) {
  const core::manager::TokenInfo info{"1000", "default", kCreate, kActive, {}};
  for (auto _ : state) {
    std::string out = core::manager::EncodeTokenInfo(info);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeTokenInfo);

// The same record through EncodeSortedObject, which sorts and sizes itself.
void BM_EncodeSortedTokenInfo(benchmark::State& state) {
  for (auto _ : state) {
    Member members[] = {{"loginId", "1000"},
                        {"device", "default"},
                        {"createTime", kCreate},
                        {"activeTime", kActive}};
    std::string out = EncodeSortedObject(members);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeSortedTokenInfo);

// A 1 KiB string: plain ASCII, mixed with escapes and non-ASCII, or with
// invalid bytes. Reports bytes of input per second.
void BM_AppendString(benchmark::State& state) {
  static const char* const kUnits[] = {"abcdefghijklmnop", "a<b>&\"\\\n\u00e9\u4e2d\u2028xyz",
                                       "ab\xff\xe4\xb8z\xc0\x80\xed\xa0\x80q"};
  const std::string unit = kUnits[state.range(0)];
  std::string in;
  while (in.size() < 1024) in += unit;
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendString(out, in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.size()));
  state.SetLabel(state.range(0) == 0 ? "plain" : state.range(0) == 1 ? "escapes" : "invalid");
}
BENCHMARK(BM_AppendString)->Arg(0)->Arg(1)->Arg(2);

// Reading the record back, as each check's record read does.
void BM_DecodeTokenInfo(benchmark::State& state) {
  const std::string text =
      R"({"loginId":"1000","device":"default","createTime":1700000000,"activeTime":1700003600})";
  for (auto _ : state) {
    core::manager::TokenInfo info;
    auto st = core::manager::DecodeTokenInfo(text, info);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_DecodeTokenInfo);

}  // namespace
}  // namespace veltra::platform::json
