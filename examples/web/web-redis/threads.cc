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
  plan.StoreConnections = static_cast<size_t>(std::clamp(cpus / 2, 1, 8));
  plan.IoThreads = std::max(1, cpus);
  return plan;
}

}  // namespace veltra::examples::web
