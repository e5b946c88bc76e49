/*
 * Splits a CPU count by arithmetic alone; even a count of 0 gives each side one thread.
 */
#include "veltra/examples/web/web-redis/threads.h"

#include <algorithm>

namespace veltra::examples::web {

ThreadPlan PlanThreads(int cpus) {
  ThreadPlan plan;
  plan.StoreConnections = cpus >= 4 ? 2 : 1;
  plan.IoThreads = std::max(1, cpus - static_cast<int>(plan.StoreConnections));
  return plan;
}

ThreadPlan PlanClusterThreads(int cpus) {
  ThreadPlan plan;
  const int store = std::clamp(cpus / 6, 1, 8);
  plan.StoreConnections = static_cast<size_t>(store);
  // With 24 CPUs, 4 store threads set 8 CPUs aside and 16 remain.
  plan.IoThreads = std::max(1, cpus - (cpus >= 4 ? 2 * store : store));
  return plan;
}

}  // namespace veltra::examples::web
