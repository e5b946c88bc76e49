// What a Redis store counts when Options::Metrics names a registry:
//
//   veltra_store_commands_total            commands sent to a server
//   veltra_store_errors_total{kind}        failed commands and operations, by
//                                          the error's kind ("unavailable",
//                                          "full", "internal", ...)
//   veltra_store_round_trip_seconds        from a submission's write to its
//                                          last reply
//   veltra_store_reconnects_total          connections made again after a loss
//   veltra_store_redirections_total{type}  MOVED and ASK followed (a cluster)
//   veltra_store_slot_refreshes_total      readings of a cluster's slot map
//   veltra_store_shared_waits_total        waits for a replica answered by a
//                                          WAIT another caller had pending
//
// Every connection of a store (of every master of a cluster) shares one.
// Counting takes no lock once an error kind has been seen.
#ifndef VELTRA_STORAGE_REDIS_INTERNAL_STORE_METRICS_H_
#define VELTRA_STORAGE_REDIS_INTERNAL_STORE_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "veltra/base/error.h"
#include "veltra/platform/metrics/metrics.h"

namespace veltra::storage::redis::internal {

class StoreMetrics {
 public:
  // Null when `registry` is.
  static std::shared_ptr<StoreMetrics> For(std::shared_ptr<platform::metrics::Registry> registry);

  explicit StoreMetrics(std::shared_ptr<platform::metrics::Registry> registry);

  void Sent(size_t commands) { commands_.Increment(commands); }
  void Answered(std::chrono::steady_clock::duration roundTrip) {
    roundTrips_.ObserveDuration(roundTrip);
  }
  void Failed(base::ErrorCode kind, size_t n = 1);
  void Reconnected() { reconnects_.Increment(); }
  void Redirected(bool ask) { (ask ? asks_ : moves_).Increment(); }
  void SlotsRead() { slotRefreshes_.Increment(); }
  void SharedWait() { sharedWaits_.Increment(); }

 private:
  static constexpr size_t kKinds = 16;

  platform::metrics::Counter& of(base::ErrorCode kind);

  const std::shared_ptr<platform::metrics::Registry> registry_;
  platform::metrics::Counter& commands_;
  platform::metrics::Histogram& roundTrips_;
  platform::metrics::Family<platform::metrics::Counter>& errors_;
  platform::metrics::Counter& reconnects_;
  platform::metrics::Counter& moves_;
  platform::metrics::Counter& asks_;
  platform::metrics::Counter& slotRefreshes_;
  platform::metrics::Counter& sharedWaits_;
  // The series of each kind, looked up at its first failure.
  std::array<std::atomic<platform::metrics::Counter*>, kKinds> byKind_{};
};

}  // namespace veltra::storage::redis::internal

#endif  // VELTRA_STORAGE_REDIS_INTERNAL_STORE_METRICS_H_
