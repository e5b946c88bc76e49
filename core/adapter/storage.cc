#include "veltra/core/adapter/storage.h"

#include <string>
#include <utility>

#include "veltra/platform/clock/clock.h"

namespace veltra::core::adapter {

int64_t LastLiveSecond(int64_t now_nanos, Duration d) {
  // Whole seconds and the two fractions added apart, so that no sum
  // overflows: both whole parts are below 2^63 / 1e9 and the fractions add
  // up to less than two seconds.
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  const int64_t now_s = platform::clock::Clock::FloorDiv(now_nanos, kNanosPerSecond);
  const int64_t now_frac = now_nanos - now_s * kNanosPerSecond;
  const int64_t d_s = d.count() / kNanosPerSecond;
  const int64_t d_frac = d.count() % kNanosPerSecond;
  return now_s + d_s + (now_frac + d_frac >= kNanosPerSecond ? 1 : 0);
}

base::Error KeyNotFound(std::string_view key) {
  std::string text = "key not found: ";
  text.append(key);
  return base::Error(std::move(text));
}

base::Error NotSupported(std::string_view operation) {
  std::string text(operation);
  text.append(" not supported by this store");
  return base::Error(std::move(text));
}

// A store that predates these operations refuses them clearly.
base::Result<std::optional<Value>> Storage::GetDelete(std::string_view) {
  return base::Fail(NotSupported("GetDelete"));
}
base::Result<bool> Storage::ExpireIfHolds(std::string_view, std::string_view, Duration) {
  return base::Fail(NotSupported("ExpireIfHolds"));
}
base::Status Storage::IndexAdd(std::string_view, std::string_view, Duration) {
  return base::Fail(NotSupported("IndexAdd"));
}
base::Result<bool> Storage::IndexRenew(std::string_view, std::string_view, Duration) {
  return base::Fail(NotSupported("IndexRenew"));
}
base::Status Storage::IndexRemove(std::string_view, std::string_view) {
  return base::Fail(NotSupported("IndexRemove"));
}
base::Result<std::vector<std::string>> Storage::IndexMembers(std::string_view) {
  return base::Fail(NotSupported("IndexMembers"));
}

base::Status Storage::Sync(std::string_view) { return base::Ok(); }

base::Result<bool> Storage::SetIfExists(std::string_view key, Value value, Duration expiration) {
  if (!Exists(key)) return false;
  if (auto st = Set(key, std::move(value), expiration); !st) return base::Fail(st.error());
  return true;
}

std::vector<base::Status> Storage::Apply(std::span<Write> writes) {
  std::vector<base::Status> results;
  results.reserve(writes.size());
  for (Write& w : writes) {
    results.push_back(w.Op == Write::Kind::kSet ? Set(w.Key, std::move(w.Payload), w.Expiration)
                                                : Delete(w.Key));
  }
  return results;
}

}  // namespace veltra::core::adapter
