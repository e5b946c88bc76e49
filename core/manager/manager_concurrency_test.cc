// Checks, renewals, logouts and kick-outs racing on the same tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "veltra/core/manager/manager.h"
#include "veltra/platform/clock/clock.h"
#include "veltra/platform/random/random.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::core::manager {
namespace {

TEST(ManagerConcurrencyTest, NoLoggedOutTokenComesBack) {
  auto clock = std::make_shared<platform::clock::ManualClock>(1'700'000'000'000'000'000);
  const platform::env::Env env{clock, platform::random::SystemSource()};
  auto store = storage::memory::NewStorage(env);
  auto cfg = config::DefaultConfig();
  cfg->Timeout = 7200;
  cfg->ActiveTimeout = 1000000;  // checks read the record too
  auto mgr = NewManager(store, cfg, env);

  constexpr int kTokens = 64;
  constexpr int kRounds = 20;
  constexpr int kCheckers = 6;
  for (int round = 0; round < kRounds; ++round) {
    // Token i belongs to account "u<i>"; every other one is ended, half by
    // logout and half by kick-out.
    std::vector<std::string> tokens;
    for (int i = 0; i < kTokens; ++i) {
      auto t = mgr->Login("u" + std::to_string(i));
      ASSERT_TRUE(t) << t.error().text();
      tokens.push_back(*t);
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> checkers;
    for (int c = 0; c < kCheckers; ++c) {
      checkers.emplace_back([&, c] {
        for (int pass = 0; !done.load(std::memory_order_relaxed) || pass < 3; ++pass) {
          for (int i = 0; i < kTokens; ++i) {
            const std::string& t = tokens[(i + c * 7) % kTokens];
            if ((i + pass) % 2 == 0) {
              (void)mgr->IsLogin(t);
            } else {
              mgr->GetLoginID(t).IgnoreError();
            }
          }
          if (c == 0) clock->AdvanceNanos(250'000'000);  // renewals write new times
        }
      });
    }
    std::thread ender([&] {
      for (int i = 0; i < kTokens; i += 2) {
        if (i % 4 == 0) {
          ASSERT_TRUE(mgr->LogoutByToken(tokens[i]));
        } else {
          ASSERT_TRUE(mgr->Kickout("u" + std::to_string(i)));
        }
        std::this_thread::yield();
      }
      done = true;
    });
    ender.join();
    for (auto& t : checkers) t.join();

    mgr->WaitIdle();
    for (int i = 0; i < kTokens; ++i) {
      const bool ended = i % 2 == 0;
      EXPECT_EQ(store->Exists("veltra:token:" + tokens[i]), !ended)
          << "round " << round << " i " << i;
      if (!ended) {
        ASSERT_TRUE(mgr->LogoutByToken(tokens[i]));
      }
    }
  }
}

}  // namespace
}  // namespace veltra::core::manager
