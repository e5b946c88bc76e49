/*
 * Checks, over tables of CPU counts, how the two planners split CPUs between the store and IO
 * threads.
 */
#include "veltra/examples/web/web-redis/threads.h"

#include <gtest/gtest.h>

namespace veltra::examples::web {
namespace {

TEST(PlanThreadsTest, StoreConnectionsKeepCpusOfTheirOwn) {
  struct Case {
    int Cpus;
    size_t Connections;
    int IoThreads;
  };
  // From two CPUs up the counts sum to the CPUs (10 = 2 + 8); one CPU still gets one of each.
  for (const Case c : {Case{1, 1, 1}, Case{2, 1, 1}, Case{3, 1, 2}, Case{4, 2, 2}, Case{10, 2, 8},
                       Case{64, 2, 62}}) {
    const ThreadPlan plan = PlanThreads(c.Cpus);
    EXPECT_EQ(plan.StoreConnections, c.Connections) << c.Cpus;
    EXPECT_EQ(plan.IoThreads, c.IoThreads) << c.Cpus;
  }
}

TEST(PlanThreadsTest, ClusterStoreTakesAThreadPerSixCpusAndLeavesEachTwo) {
  struct Case {
    int Cpus;
    size_t Threads;
    int IoThreads;
  };
  // From four CPUs up, IO threads are the CPUs less two per store thread: 16 - 2 * 2 = 12. At 64
  // the store gets 8, not 64 / 6 = 10.
  for (const Case c : {Case{1, 1, 1}, Case{2, 1, 1}, Case{3, 1, 2}, Case{4, 1, 2}, Case{6, 1, 4},
                       Case{11, 1, 9}, Case{12, 2, 8}, Case{16, 2, 12}, Case{64, 8, 48}}) {
    const ThreadPlan plan = PlanClusterThreads(c.Cpus);
    // The cluster plan carries its store thread count in StoreConnections.
    EXPECT_EQ(plan.StoreConnections, c.Threads) << c.Cpus;
    EXPECT_EQ(plan.IoThreads, c.IoThreads) << c.Cpus;
  }
}

}  // namespace
}  // namespace veltra::examples::web
