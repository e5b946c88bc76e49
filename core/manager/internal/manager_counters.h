// What a Manager counts when ManagerOptions::Metrics names a registry.
// Private to the Manager's sources.
#ifndef VELTRA_CORE_MANAGER_INTERNAL_MANAGER_COUNTERS_H_
#define VELTRA_CORE_MANAGER_INTERNAL_MANAGER_COUNTERS_H_

#include <memory>

#include "veltra/core/manager/manager.h"
#include "veltra/platform/metrics/metrics.h"

namespace veltra::core::manager {

struct Manager::Counters {
  // `manager` must outlive this (it is a member of it).
  Counters(std::shared_ptr<platform::metrics::Registry> registry, const Manager& manager);

  const std::shared_ptr<platform::metrics::Registry> Registry;
  platform::metrics::Counter& Logins;
  platform::metrics::Counter& Logouts;
  platform::metrics::Counter& Kickouts;
  platform::metrics::Counter& Refreshes;
  platform::metrics::Counter& RefreshReuses;
  // The renewal executor's own counts, read at each scrape.
  platform::metrics::Hook Queued, Coalesced, Dropped;
};

}  // namespace veltra::core::manager

#endif  // VELTRA_CORE_MANAGER_INTERNAL_MANAGER_COUNTERS_H_
