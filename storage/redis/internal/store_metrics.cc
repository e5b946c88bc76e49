/*
 * Registers the Redis store's metrics and counts failures by error kind. The constructor creates
 * the metrics and touches the usual error kinds, so that these exist from the start. `Failed` goes
 * through `of`, which asks the label family for a kind's counter on first use and keeps its
 * address for later calls from any thread.
 */
#include "veltra/storage/redis/internal/store_metrics.h"

#include <algorithm>
#include <string>
#include <utility>

namespace veltra::storage::redis::internal {
namespace {

platform::metrics::Family<platform::metrics::Counter>& Redirections(
    platform::metrics::Registry& r) {
  return r.CounterFamily("veltra_store_redirections_total",
                         "Redis Cluster redirections followed, MOVED or ASK.", {"type"});
}

}  // namespace

std::shared_ptr<StoreMetrics> StoreMetrics::For(
    std::shared_ptr<platform::metrics::Registry> registry) {
  // Without a registry there are no metrics: callers get null and must check for it.
  if (!registry) return nullptr;
  return std::make_shared<StoreMetrics>(std::move(registry));
}

// `registry_` must be initialised before the other members, which are made through it once the
// parameter is moved from.
StoreMetrics::StoreMetrics(std::shared_ptr<platform::metrics::Registry> registry)
    : registry_(std::move(registry)),
      commands_(registry_->AddCounter("veltra_store_commands_total", "Commands sent to Redis.")),
      roundTrips_(registry_->AddHistogram(
          "veltra_store_round_trip_seconds",
          "Time from writing a submission's commands to Redis to reading its last reply.",
          platform::metrics::kDurationBuckets)),
      errors_(registry_->CounterFamily(
          "veltra_store_errors_total",
          "Store commands and operations that failed, by kind (unavailable: not reached or not "
          "answered in time; full: out of memory; internal: an unexpected answer).",
          {"kind"})),
      reconnects_(registry_->AddCounter("veltra_store_reconnects_total",
                                        "Connections to Redis made again after one was lost.")),
      moves_(Redirections(*registry_).WithLabels({"moved"})),
      asks_(Redirections(*registry_).WithLabels({"ask"})),
      slotRefreshes_(registry_->AddCounter("veltra_store_slot_refreshes_total",
                                           "Readings of the Redis Cluster slot map.")),
      sharedWaits_(registry_->AddCounter(
          "veltra_store_shared_waits_total",
          "Waits for a replica answered by a WAIT another caller had pending.")) {
  // The usual kinds from the start, so that a rate over them is defined.
  for (base::ErrorCode kind :
       {base::ErrorCode::kUnavailable, base::ErrorCode::kFull, base::ErrorCode::kInternal}) {
    (void)of(kind);
  }
}

void StoreMetrics::Failed(base::ErrorCode kind, size_t n) {
  // A count of zero neither changes nor creates a counter.
  if (n > 0) of(kind).Increment(n);
}

platform::metrics::Counter& StoreMetrics::of(base::ErrorCode kind) {
  // Clamped so that a kind beyond the table uses the last slot instead of reading past the end.
  const size_t at = std::min(static_cast<size_t>(kind), kKinds - 1);
  // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
  // counter built. Threads that find null at the same time ask for the same label and each store
  // their result.
  platform::metrics::Counter* c = byKind_[at].load(std::memory_order_acquire);
  if (c == nullptr) {
    std::string name(base::ErrorCodeName(kind));
    // Spaces are kept out of the label value: "a b" becomes "a_b".
    std::replace(name.begin(), name.end(), ' ', '_');
    c = &errors_.WithLabels({std::string_view(name)});
    byKind_[at].store(c, std::memory_order_release);
  }
  return *c;
}

}  // namespace veltra::storage::redis::internal
