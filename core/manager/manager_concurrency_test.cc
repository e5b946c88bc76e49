// Checks, renewals, logouts and kick-outs racing on the same tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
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
      ASSERT_TRUE(t) << t.error().Text();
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

// LogoutAll while other threads log the same account in and check its
// tokens: every token whose login returned before LogoutAll began is dead
// afterwards, and every token left live is still listed.
TEST(ManagerConcurrencyTest, LogoutAllEndsEveryTokenIssuedBeforeIt) {
  auto clock = std::make_shared<platform::clock::ManualClock>(1'700'000'000'000'000'000);
  const platform::env::Env env{clock, platform::random::SystemSource()};
  auto store = storage::memory::NewStorage(env);
  auto cfg = config::DefaultConfig();
  cfg->Timeout = 7200;
  // The logins racing LogoutAll may pass any bound; the bound would then
  // end tokens before LogoutAll does.
  cfg->MaxTokensPerAccount = 0;
  auto mgr = NewManager(store, cfg, env);

  constexpr int kRounds = 20;
  constexpr int kLoginThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::mutex mu;
    std::vector<std::string> issued;  // guarded by mu
    for (int i = 0; i < 16; ++i) issued.push_back(*mgr->Login("acct"));
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kLoginThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; !done.load(); ++i) {
          auto token = mgr->Login("acct", {t % 2 == 0 ? "web" : "phone"});
          ASSERT_TRUE(token) << token.error().Text();
          (void)mgr->IsLogin(*token);
          std::lock_guard lock(mu);
          issued.push_back(*token);
          if (i % 8 == 0) clock->AdvanceNanos(300'000'000);  // renewals do run
        }
      });
    }
    std::this_thread::yield();
    std::vector<std::string> before;
    {
      std::lock_guard lock(mu);
      before = issued;
    }
    auto ended = mgr->LogoutAll("acct");
    done = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(ended) << ended.error().Text();
    EXPECT_GE(*ended, before.size());
    mgr->WaitIdle();
    for (const std::string& t : before) {
      EXPECT_FALSE(store->Exists("veltra:token:" + t)) << "round " << round;
    }
    // What survived was issued after LogoutAll began, and is fully indexed.
    auto listed = mgr->GetTokens("acct");
    ASSERT_TRUE(listed);
    size_t live = 0;
    for (const std::string& t : issued) live += store->Exists("veltra:token:" + t) ? 1 : 0;
    EXPECT_EQ(listed->size(), live);
    auto rest = mgr->LogoutAll("acct");
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, live);
  }
}

// Threads presenting one refresh token at once: at most one refresh gets
// through, the others count as reuse, and so the whole family ends: no
// token that came from the login is live afterwards.
TEST(ManagerConcurrencyTest, RacingRefreshesOfOneTokenEndTheFamily) {
  auto clock = std::make_shared<platform::clock::ManualClock>(1'700'000'000'000'000'000);
  const platform::env::Env env{clock, platform::random::SystemSource()};
  auto store = storage::memory::NewStorage(env);
  auto cfg = config::DefaultConfig();
  cfg->Timeout = 7200;
  auto mgr = NewManager(store, cfg, env);
  for (int round = 0; round < 20; ++round) {
    auto pair = mgr->LoginWithRefresh("acct");
    ASSERT_TRUE(pair) << pair.error().Text();
    std::mutex mu;
    std::vector<std::string> issued = {pair->AccessToken};  // guarded by mu
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        auto next = mgr->Refresh(pair->RefreshToken);
        if (!next) return;
        ++wins;
        std::lock_guard lock(mu);
        issued.push_back(next->AccessToken);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(wins.load(), 1);
    for (const std::string& t : issued) EXPECT_FALSE(mgr->IsLogin(t)) << "round " << round;
  }
}

// Each way out racing a chain of refreshes: once it has returned (and the
// refresh in flight has finished), no token of the chain is live and no
// refresh token of it works, whichever refresh it met.
TEST(ManagerConcurrencyTest, NoRefreshOutlivesARevocationRacingIt) {
  auto clock = std::make_shared<platform::clock::ManualClock>(1'700'000'000'000'000'000);
  const platform::env::Env env{clock, platform::random::SystemSource()};
  auto store = storage::memory::NewStorage(env);
  auto cfg = config::DefaultConfig();
  cfg->Timeout = 7200;
  auto mgr = NewManager(store, cfg, env);
  const struct {
    const char* Name;
    std::function<base::Status(Manager&, const TokenPair&)> Revoke;
  } cases[] = {
      {"logout-all",
       [](Manager& m, const TokenPair&) -> base::Status {
         base::Result<size_t> n = m.LogoutAll("acct");
         if (!n) return base::Fail(std::move(n.error()));
         return base::Ok();
       }},
      {"logout of the login's token",
       [](Manager& m, const TokenPair& first) { return m.LogoutByToken(first.AccessToken); }},
      {"kick-out", [](Manager& m, const TokenPair&) { return m.Kickout("acct"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (int round = 0; round < 40; ++round) {
      auto first = mgr->LoginWithRefresh("acct");
      ASSERT_TRUE(first) << first.error().Text();
      std::mutex mu;
      std::vector<TokenPair> chain = {*first};  // guarded by mu
      std::atomic<int> refreshed{0};
      std::atomic<bool> stopped{false};
      std::thread refresher([&] {
        std::string current = first->RefreshToken;
        for (;;) {
          auto next = mgr->Refresh(current);
          if (!next) {
            stopped = true;
            return;
          }
          current = next->RefreshToken;
          {
            std::lock_guard lock(mu);
            chain.push_back(*next);
          }
          ++refreshed;
        }
      });
      // Somewhere in the chain: after a few refreshes, varying by round.
      while (refreshed.load() < round % 8 && !stopped.load()) std::this_thread::yield();
      ASSERT_TRUE(c.Revoke(*mgr, *first));
      refresher.join();
      for (const TokenPair& p : chain) {
        EXPECT_FALSE(mgr->IsLogin(p.AccessToken)) << "round " << round;
        auto again = mgr->Refresh(p.RefreshToken);
        ASSERT_FALSE(again) << "round " << round;
        EXPECT_EQ(again.error().Text(), "invalid refresh token");
      }
      auto left = mgr->GetTokens("acct");
      ASSERT_TRUE(left);
      EXPECT_TRUE(left->empty()) << "round " << round;
    }
  }
  mgr->WaitIdle();
}

}  // namespace
}  // namespace veltra::core::manager
