#include "veltra/examples/web/web-redis/threads.h"

#include <sched.h>

#include <algorithm>

namespace veltra::examples::web {

ThreadPlan PlanThreads(int cpus) {
  ThreadPlan plan;
  plan.StoreConnections = cpus >= 4 ? 2 : 1;
  plan.IoThreads = std::max(1, cpus - static_cast<int>(plan.StoreConnections));
  return plan;
}

int AvailableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::max(1, CPU_COUNT(&cpus));
}

}  // namespace veltra::examples::web
