#include "veltra/base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltra::base {
namespace {

using Submitted = Executor::Submitted;
using Task = std::move_only_function<void()>;

// Submits `task` under a key no other submission uses, so that it is never
// coalesced.
Submitted SubmitUnkeyed(Executor& ex, Task task) {
  static std::atomic<uint64_t> next{0};
  return ex.Submit("unkeyed-" + std::to_string(next.fetch_add(1)),
                   [t = std::move(task)](std::string_view) mutable { t(); });
}

// Occupies one worker until Open(); Started() waits until it runs.
class Gate {
 public:
  ::veltra::base::Task Task() {
    return [this] {
      started_.count_down();
      open_.wait();
    };
  }
  void Started() { started_.wait(); }
  void Open() { open_.count_down(); }

 private:
  std::latch started_{1};
  std::latch open_{1};
};

TEST(ExecutorTest, RunsEveryTaskSubmittedFromManyThreads) {
  Executor ex(3, 100000);
  std::atomic<int> ran{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(SubmitUnkeyed(ex, [&] { ran.fetch_add(1, std::memory_order_relaxed); }),
                  Submitted::kQueued);
      }
    });
  }
  for (auto& t : submitters) t.join();
  ex.Drain();
  EXPECT_EQ(ran.load(), 4000);
  EXPECT_EQ(ex.Pending(), 0u);
}

TEST(ExecutorTest, LongTaskDoesNotHoldBackTheOthers) {
  Executor ex(2, 16);
  Gate gate;
  ASSERT_EQ(SubmitUnkeyed(ex, gate.Task()), Submitted::kQueued);
  gate.Started();
  // The other worker runs these while the first stays busy; it is asleep
  // or about to sleep when each arrives.
  for (int i = 0; i < 200; ++i) {
    auto ran = std::make_shared<std::promise<void>>();
    ASSERT_EQ(SubmitUnkeyed(ex, [ran] { ran->set_value(); }), Submitted::kQueued);
    // Bounded only so that a lost wake-up fails instead of hanging.
    if (ran->get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      gate.Open();
      FAIL() << "task " << i << " waited behind the running one";
    }
  }
  gate.Open();
}

TEST(ExecutorTest, CoalescesWaitingTasksOfOneKey) {
  Executor ex(1, 16);
  Gate gate;
  ASSERT_EQ(SubmitUnkeyed(ex, gate.Task()), Submitted::kQueued);
  gate.Started();

  std::vector<std::string> seen;  // written by the one worker only
  auto record = [&](std::string_view key) { seen.emplace_back(key); };
  EXPECT_EQ(ex.Submit("a", record), Submitted::kQueued);
  EXPECT_EQ(ex.Submit("a", record), Submitted::kCoalesced);
  EXPECT_EQ(ex.Submit("b", record), Submitted::kQueued);
  EXPECT_EQ(ex.Submit("", record), Submitted::kQueued);  // the empty key is a key too
  EXPECT_EQ(ex.Submit("", record), Submitted::kCoalesced);
  EXPECT_EQ(ex.Pending(), 3u);

  gate.Open();
  ex.Drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", ""}));
  // Once started, a key can be queued again.
  EXPECT_EQ(ex.Submit("a", record), Submitted::kQueued);
  ex.Drain();
  EXPECT_EQ(seen.size(), 4u);
}

TEST(ExecutorTest, KeyCanBeQueuedAgainWhileItsTaskRuns) {
  Executor ex(1, 16);
  std::latch started{1}, open{1};
  std::atomic<int> runs{0};
  auto task = [&](std::string_view) {
    if (runs.fetch_add(1) == 0) {
      started.count_down();
      open.wait();
    }
  };
  ASSERT_EQ(ex.Submit("k", task), Submitted::kQueued);
  started.wait();
  EXPECT_EQ(ex.Submit("k", task), Submitted::kQueued);
  open.count_down();
  ex.Drain();
  EXPECT_EQ(runs.load(), 2);
}

TEST(ExecutorTest, RefusesWhenFull) {
  Executor ex(1, 2);
  Gate gate;
  ASSERT_EQ(SubmitUnkeyed(ex, gate.Task()), Submitted::kQueued);
  gate.Started();  // the running task does not count as waiting
  EXPECT_EQ(SubmitUnkeyed(ex, [] {}), Submitted::kQueued);
  EXPECT_EQ(ex.Submit("x", [](std::string_view) {}), Submitted::kQueued);
  EXPECT_EQ(SubmitUnkeyed(ex, [] {}), Submitted::kFull);
  EXPECT_EQ(ex.Submit("y", [](std::string_view) {}), Submitted::kFull);
  // A key already waiting is coalesced, not refused.
  EXPECT_EQ(ex.Submit("x", [](std::string_view) {}), Submitted::kCoalesced);
  gate.Open();
  ex.Drain();
  EXPECT_EQ(SubmitUnkeyed(ex, [] {}), Submitted::kQueued);
  const Executor::Stats stats = ex.GetStats();
  EXPECT_EQ(stats.Queued, 4u);
  EXPECT_EQ(stats.Coalesced, 1u);
  EXPECT_EQ(stats.Full, 2u);
}

TEST(ExecutorTest, StopDropsWaitingTasksAndWaitsForTheRunningOne) {
  auto ex = std::make_unique<Executor>(1, 16);
  Gate gate;
  std::atomic<bool> runningDone{false};
  ASSERT_EQ(SubmitUnkeyed(*ex,
                          [&] {
                            gate.Task()();
                            runningDone = true;
                          }),
            Submitted::kQueued);
  gate.Started();

  auto held = std::make_shared<int>(0);
  std::atomic<int> droppedRan{0};
  ASSERT_EQ(SubmitUnkeyed(*ex, [held, &droppedRan] { ++droppedRan; }), Submitted::kQueued);
  ASSERT_EQ(ex->Submit("k", [held, &droppedRan](std::string_view) { ++droppedRan; }),
            Submitted::kQueued);
  EXPECT_EQ(held.use_count(), 3);

  // Open the gate only once Stop has dropped the waiting tasks (the worker is
  // held, so nothing else empties the queue).
  std::thread opener([&] {
    while (ex->Pending() != 0) std::this_thread::yield();
    gate.Open();
  });
  ex->Stop();
  opener.join();
  EXPECT_TRUE(runningDone.load());
  EXPECT_EQ(droppedRan.load(), 0);
  EXPECT_EQ(held.use_count(), 1);  // the dropped tasks are destroyed
  EXPECT_EQ(SubmitUnkeyed(*ex, [] {}), Submitted::kStopped);
  EXPECT_EQ(ex->Submit("k", [](std::string_view) {}), Submitted::kStopped);
  ex->Drain();  // returns at once after Stop
  ex.reset();   // a second Stop in the destructor is harmless
}

TEST(ExecutorTest, DrainWaitsForTasksQueuedByTasks) {
  Executor ex(2, 64);
  std::atomic<int> ran{0};
  std::function<void(int)> chain = [&](int left) {
    ++ran;
    if (left > 0) {
      ASSERT_EQ(SubmitUnkeyed(ex, [&, left] { chain(left - 1); }), Submitted::kQueued);
    }
  };
  ASSERT_EQ(SubmitUnkeyed(ex, [&] { chain(20); }), Submitted::kQueued);
  ex.Drain();
  EXPECT_EQ(ran.load(), 21);
}

TEST(ExecutorTest, BoundedDrainGivesUpOnARunningTask) {
  Executor ex(1, 4);
  Gate gate;
  ASSERT_EQ(SubmitUnkeyed(ex, gate.Task()), Submitted::kQueued);
  gate.Started();
  EXPECT_FALSE(ex.Drain(std::chrono::milliseconds(1)));  // still running
  gate.Open();
  EXPECT_TRUE(ex.Drain(std::chrono::milliseconds(60'000)));
}

}  // namespace
}  // namespace veltra::base
