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
  for (const Case c : {Case{1, 1, 1}, Case{2, 1, 1}, Case{3, 1, 2}, Case{4, 2, 2}, Case{10, 2, 8},
                       Case{64, 2, 62}}) {
    const ThreadPlan plan = PlanThreads(c.Cpus);
    EXPECT_EQ(plan.StoreConnections, c.Connections) << c.Cpus;
    EXPECT_EQ(plan.IoThreads, c.IoThreads) << c.Cpus;
  }
}

TEST(PlanThreadsTest, ClusterStoreTakesHalfTheCpusBesideEveryHttpThread) {
  struct Case {
    int Cpus;
    size_t Threads;
    int IoThreads;
  };
  for (const Case c : {Case{1, 1, 1}, Case{2, 1, 2}, Case{3, 1, 3}, Case{6, 3, 6}, Case{7, 3, 7},
                       Case{16, 8, 16}, Case{64, 8, 64}}) {
    const ThreadPlan plan = PlanClusterThreads(c.Cpus);
    EXPECT_EQ(plan.StoreConnections, c.Threads) << c.Cpus;
    EXPECT_EQ(plan.IoThreads, c.IoThreads) << c.Cpus;
  }
}

}  // namespace
}  // namespace veltra::examples::web
