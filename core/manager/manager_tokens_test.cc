// An account's tokens listed and ended together, the absolute lifetime,
// refresh tokens and one-time nonces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veltra/core/manager/manager.h"
#include "veltra/core/manager/testing/refresh_contract.h"
#include "veltra/platform/clock/clock.h"
#include "veltra/platform/random/random.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::core::manager {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The manual clock starts at this second, so expected times can be written as offsets: a login
// made five seconds in has CreateTime kT0 + 5.
constexpr int64_t kT0 = 1'700'000'000;

// Gives each test its own memory store, config and manager, all running on a clock that moves only
// when the test advances it. Several tests change cfg_ after the manager exists and count on the
// manager seeing the change through the shared pointer.
class AccountTokensTest : public ::testing::Test {
 protected:
  AccountTokensTest() {
    clock_->SetSeconds(kT0);
    cfg_->Timeout = 7200;
  }

  // Built on first use rather than in the constructor, so a test can set cfg_ before the manager
  // is created.
  Manager& mgr() {
    if (!mgr_) mgr_ = NewManager(store_, cfg_, env_);
    return *mgr_;
  }

  // A failed login is recorded without stopping the test, and the caller then gets an empty token.
  std::string mustLogin(std::string_view id, std::string_view device = Manager::kDefaultDevice) {
    auto token = mgr().Login(id, {device});
    EXPECT_TRUE(token) << token.error().Text();
    return token.value_or("");
  }

  // Listing is not a pure read: GetTokens unindexes tokens whose record is gone and ends idle
  // ones, so calling this changes the store. A failed listing yields an empty vector, but the
  // EXPECT has already failed the test, so it cannot pass as IsEmpty.
  std::vector<std::string> listed(std::string_view id) {
    auto tokens = mgr().GetTokens(id);
    EXPECT_TRUE(tokens) << tokens.error().Text();
    std::vector<std::string> out;
    for (const AccountToken& t : tokens.value_or(std::vector<AccountToken>{})) {
      out.push_back(t.Token);
    }
    return out;
  }

  // Checks `token` once a second for `seconds` seconds, renewing it each time.
  void checkEverySecond(std::string_view token, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      // The clock moves before the check, so the checks fall at 1 to `seconds` after the call, the
      // last one included. WaitIdle comes before the next advance, so that work started by a check
      // finishes at that check's second.
      clock_->AdvanceSeconds(1);
      EXPECT_TRUE(mgr().IsLogin(token)) << "second " << i + 1;
      mgr().WaitIdle();
    }
  }

  // Declaration order matters: env_ takes clock_, and store_ takes env_. Sharing one clock makes
  // records in the store expire by the same time the manager sees.
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
  platform::env::Env env_{clock_, platform::random::SystemSource()};
  std::shared_ptr<adapter::Storage> store_ = storage::memory::NewStorage(env_);
  std::shared_ptr<config::Config> cfg_ = config::DefaultConfig();
  std::shared_ptr<Manager> mgr_;
};

TEST_F(AccountTokensTest, KickoutReachesATokenRenewedPastItsTimeout) {
  // With a timeout of 2, the token is checked up to second 5, well past its first expiry. Kickout
  // finds the token through the account mapping, so the mapping has to be renewed too: were it to
  // lapse, Kickout would return Ok and end nothing.
  cfg_->Timeout = 2;
  const std::string token = mustLogin("1000");
  checkEverySecond(token, 5);
  ASSERT_TRUE(mgr().Kickout("1000"));
  EXPECT_FALSE(mgr().IsLogin(token));
  EXPECT_THAT(listed("1000"), IsEmpty());
}

TEST_F(AccountTokensTest, GetTokensListsEveryDeviceAndEarlierConcurrentLogins) {
  const std::string a1 = mustLogin("1000");
  clock_->AdvanceSeconds(5);
  const std::string a2 = mustLogin("1000");  // same device: a1 stays live
  const std::string phone = mustLogin("1000", "phone");
  const std::string other = mustLogin("2000");
  EXPECT_THAT(listed("1000"), UnorderedElementsAre(a1, a2, phone));
  EXPECT_THAT(listed("2000"), UnorderedElementsAre(other));

  auto tokens = mgr().GetTokens("1000");
  ASSERT_TRUE(tokens);
  for (const AccountToken& t : *tokens) {
    EXPECT_EQ(t.Info.LoginID, "1000");
    EXPECT_EQ(t.Info.Device, t.Token == phone ? "phone" : "default");
    // Only a1 was created before the clock moved; a2 and phone both carry kT0 + 5.
    EXPECT_EQ(t.Info.CreateTime, t.Token == a1 ? kT0 : kT0 + 5);
  }

  ASSERT_TRUE(mgr().LogoutByToken(a1));
  EXPECT_THAT(listed("1000"), UnorderedElementsAre(a2, phone));
  ASSERT_TRUE(mgr().Kickout("1000", {"phone"}));
  EXPECT_THAT(listed("1000"), UnorderedElementsAre(a2));
  // Deleting the record directly leaves the index entry behind. GetTokens must notice the missing
  // record and leave the token out.
  ASSERT_TRUE(store_->Delete("veltra:token:" + a2));  // ended behind the Manager's back
  EXPECT_THAT(listed("1000"), IsEmpty());
  EXPECT_THAT(listed("never"), IsEmpty());
}

TEST_F(AccountTokensTest, GetTokensDropsExpiredAndIdleTokens) {
  const std::string early = mustLogin("1000");
  clock_->AdvanceSeconds(7000);
  const std::string late = mustLogin("1000");
  clock_->AdvanceSeconds(201);  // early's last live second was kT0 + 7200
  EXPECT_THAT(listed("1000"), UnorderedElementsAre(late));
  // Now kT0 + 14401. The late login at kT0 + 7000 ran out after kT0 + 14200. Had the listing at
  // kT0 + 7201 renewed it, it would still be live at this very second, so this also shows that
  // listing does not renew.
  clock_->AdvanceSeconds(7200);
  EXPECT_THAT(listed("1000"), IsEmpty());
  EXPECT_FALSE(store_->Exists("veltra:tokens:1000"));  // the index went with them

  cfg_->ActiveTimeout = 60;
  const std::string idle = mustLogin("1000");
  // One second over the limit of 60, while the record itself has most of its 7200 seconds left.
  // The listing has to judge the token idle and end it, not wait for the record to expire.
  clock_->AdvanceSeconds(61);
  EXPECT_THAT(listed("1000"), IsEmpty());
  EXPECT_FALSE(mgr().IsLogin(idle));
}

TEST_F(AccountTokensTest, LogoutAllEndsEveryTokenOfTheAccountOnly) {
  const std::vector<std::string> mine = {mustLogin("1000"), mustLogin("1000"),
                                         mustLogin("1000", "phone")};
  const std::string other = mustLogin("2000");
  // Ended beforehand, so LogoutAll must count two of the three tokens.
  ASSERT_TRUE(mgr().LogoutByToken(mine[0]));
  auto ended = mgr().LogoutAll("1000");
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(*ended, 2u);
  for (const std::string& t : mine) EXPECT_FALSE(mgr().IsLogin(t));
  EXPECT_TRUE(mgr().IsLogin(other));
  EXPECT_THAT(listed("1000"), IsEmpty());
  // The fallback of 99 keeps a failed call from looking like a count of zero.
  EXPECT_EQ(mgr().LogoutAll("1000").value_or(99), 0u);
  EXPECT_EQ(mgr().LogoutAll("never").value_or(99), 0u);
}

TEST_F(AccountTokensTest, LogoutAllReachesTokensRenewedPastTheirLoginExpiry) {
  // LogoutAll finds tokens only through the account's index, so the entry must outlive the first
  // expiry at second 3 along with the token, here to second 6.
  cfg_->Timeout = 3;
  const std::string token = mustLogin("1000");
  checkEverySecond(token, 6);
  EXPECT_THAT(listed("1000"), UnorderedElementsAre(token));
  EXPECT_EQ(mgr().LogoutAll("1000").value_or(0), 1u);
  EXPECT_FALSE(mgr().IsLogin(token));
}

TEST_F(AccountTokensTest, MaxLifetimeEndsATokenHoweverOftenItIsChecked) {
  const struct {
    int64_t Timeout;
    int64_t MaxLifetime;
  } cases[] = {{3, 5}, {7200, 5}, {0, 5}, {-1, 5}};
  // The cap holds whether it is longer than Timeout (3/5), shorter (7200/5), or Timeout is zero or
  // negative. Each token passes its check at second 5 and is refused at second 6.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Timeout << "/" << c.MaxLifetime);
    cfg_->Timeout = c.Timeout;
    cfg_->MaxLifetime = c.MaxLifetime;
    const std::string token = mustLogin("1000");
    checkEverySecond(token, 5);  // live through login + MaxLifetime
    clock_->AdvanceSeconds(1);
    EXPECT_FALSE(mgr().IsLogin(token));
    EXPECT_THAT(listed("1000"), IsEmpty());
  }
}

TEST_F(AccountTokensTest, NoMaxLifetimeKeepsARenewedTokenLive) {
  cfg_->Timeout = 3;
  const std::string token = mustLogin("1000");
  checkEverySecond(token, 10);
  // The last check was at second 10, so second 13 is the last live one under a timeout of 3.
  // Without renewal the token would have ended after second 3.
  clock_->AdvanceSeconds(3);
  EXPECT_TRUE(mgr().IsLogin(token));
}

TEST_F(AccountTokensTest, RefreshRotatesAndAReusedRefreshTokenEndsTheFamily) {
  auto first = mgr().LoginWithRefresh("1000", {"phone"});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(mgr().IsLogin(first->AccessToken));
  EXPECT_NE(first->RefreshToken, first->AccessToken);

  auto second = mgr().Refresh(first->RefreshToken);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(second->RefreshToken, first->RefreshToken);
  EXPECT_EQ(*mgr().GetLoginID(second->AccessToken), "1000");
  auto listed = mgr().GetTokens("1000");
  ASSERT_TRUE(listed);
  for (const AccountToken& t : *listed) EXPECT_EQ(t.Info.Device, "phone");
  // A plain login belongs to no refresh family, so it must survive the family's end below.
  const std::string unrelated = mustLogin("1000");

  // The used one again: a copy is in other hands.
  auto reused = mgr().Refresh(first->RefreshToken);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().Text(), "refresh token reused");
  EXPECT_FALSE(mgr().IsLogin(first->AccessToken));
  EXPECT_FALSE(mgr().IsLogin(second->AccessToken));
  EXPECT_TRUE(mgr().IsLogin(unrelated));
  // This refresh token was never used, so the answer is "invalid" and not "reused": it fails
  // because its family has ended.
  auto after = mgr().Refresh(second->RefreshToken);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "invalid refresh token");
}

TEST_F(AccountTokensTest, RefreshRefusesUnknownTokensAndDisabledAccounts) {
  for (std::string_view bad : {"", "no such token", "veltra:refresh:"}) {
    auto r = mgr().Refresh(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid refresh token");
  }
  auto pair = mgr().LoginWithRefresh("1000");
  ASSERT_TRUE(pair);
  ASSERT_TRUE(mgr().Disable("1000", adapter::Duration(0)));
  // The disabled check must not mark the token as used. Otherwise the retry after Untie would
  // count as reuse and end the family.
  auto refused = mgr().Refresh(pair->RefreshToken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "account is disabled");
  ASSERT_TRUE(mgr().Untie("1000"));
  // Refused, not used up: it works once the account is back.
  EXPECT_TRUE(mgr().Refresh(pair->RefreshToken));
}

TEST_F(AccountTokensTest, RefreshTokensAreStoredOnlyAsHashes) {
  auto pair = mgr().LoginWithRefresh("1000");
  ASSERT_TRUE(pair);
  auto next = mgr().Refresh(pair->RefreshToken);
  ASSERT_TRUE(next);
  auto keys = store_->Keys("*");
  ASSERT_TRUE(keys);
  int refreshKeys = 0;
  for (const std::string& key : *keys) {
    for (const std::string* secret : {&pair->RefreshToken, &next->RefreshToken}) {
      EXPECT_EQ(key.find(*secret), std::string::npos) << key;
      auto value = store_->Get(key);
      // Secrets are searched for in three places: key names, text values and index members. Keys
      // without a text value skip only the middle check.
      if (value && value->IsText()) {
        EXPECT_EQ(value->Text()->find(*secret), std::string::npos);
      }
      auto members = store_->IndexMembers(key);
      ASSERT_TRUE(members);
      for (const std::string& m : *members) EXPECT_EQ(m.find(*secret), std::string::npos);
    }
    if (key.starts_with("veltra:refresh:")) ++refreshKeys;
  }
  // One record for each refresh token: the used one is kept beside its successor. The count also
  // shows that the loop really met refresh records.
  EXPECT_EQ(refreshKeys, 2);
}

TEST_F(AccountTokensTest, AFamilyEndsItsLifetimeAfterItsLoginHoweverOftenItIsRefreshed) {
  constexpr int64_t kDay = 24 * 3600;
  const struct {
    int64_t RefreshMaxLifetime;
    int64_t Step;  // seconds between refreshes
    int Works;     // how many refreshes work
  } cases[] = {
      {10 * kDay, 3 * kDay, 3},  // days 3, 6 and 9; day 12 is past the end
      {10 * kDay, kDay, 10},     // the last second of day 10 still works
      {0, 29 * kDay, 3},         // the default, 90 days: days 29, 58, 87
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.RefreshMaxLifetime << "/" << c.Step);
    cfg_->RefreshMaxLifetime = c.RefreshMaxLifetime;
    auto pair = mgr().LoginWithRefresh("1000");
    ASSERT_TRUE(pair) << pair.error().Text();
    for (int i = 0; i < c.Works; ++i) {
      clock_->AdvanceSeconds(c.Step);
      pair = mgr().Refresh(pair->RefreshToken);
      ASSERT_TRUE(pair) << "refresh " << i + 1 << ": " << pair.error().Text();
    }
    const int64_t end = static_cast<int64_t>(c.Works) * c.Step;
    const int64_t lifetime = c.RefreshMaxLifetime > 0 ? c.RefreshMaxLifetime : 90 * kDay;
    // Steps to one second past the family's end. In the first case 9 of 10 days are gone, so it
    // advances one day and a second; in the second all 10 are gone, so it advances a single
    // second.
    clock_->AdvanceSeconds(std::max<int64_t>(lifetime - end + 1, 1));
    auto past = mgr().Refresh(pair->RefreshToken);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().Text(), "invalid refresh token");
  }
}

using testing::RefreshContract;
using testing::RefreshContractStores;
// Runs the shared refresh contract on the memory store. The factory passes no env_, so these
// stores do not follow the fixture's manual clock.
INSTANTIATE_TEST_SUITE_P(Memory, RefreshContract, RefreshContractStores("memory", [] {
                           return storage::memory::NewStorage();
                         }));

TEST_F(AccountTokensTest, ANonceIsConsumedExactlyOnceAcrossRacingThreads) {
  auto nonces = mgr().GetNonceManager();
  auto nonce = nonces->Generate();
  ASSERT_TRUE(nonce) << nonce.error().Text();
  EXPECT_EQ(nonce->size(), 32u);
  std::atomic<int> wins{0}, losses{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      base::Status st = nonces->Consume(*nonce);
      if (st) {
        // Only the exact "invalid nonce" error counts as a loss. Any other failure raises neither
        // counter, and the totals of 1 and 63 would not be met.
        ++wins;
      } else if (st.error().Text() == "invalid nonce") {
        ++losses;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(losses.load(), 63);
}

TEST_F(AccountTokensTest, ANonceExpiresAfterFiveMinutes) {
  auto nonces = mgr().GetNonceManager();
  auto a = nonces->Generate();
  auto b = nonces->Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // A nonce still works at exactly 300 seconds and is refused at 301. Two are needed because
  // consuming the first uses it up.
  clock_->AdvanceSeconds(300);
  EXPECT_TRUE(nonces->Consume(*a));
  clock_->AdvanceSeconds(1);
  EXPECT_EQ(nonces->Consume(*b).error().Text(), "invalid nonce");
  EXPECT_EQ(nonces->Consume("").error().Text(), "invalid nonce");
}

}  // namespace
}  // namespace veltra::core::manager
