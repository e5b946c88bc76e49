#include "veltra/core/manager/testing/refresh_contract.h"

#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltra/core/adapter/testing/forwarding_store.h"

namespace veltra::core::manager::testing {

using adapter::testing::FailingStore;
using Op = FailingStore::Op;

void RefreshContract::SetUp() {
  inner_ = GetParam().Make();
  ASSERT_NE(inner_, nullptr);
  store_ = std::make_shared<FailingStore>(inner_);
  cfg_->Timeout = 7200;
}

void RefreshContract::TearDown() {
  if (mgr_) mgr_->WaitIdle();
}

Manager& RefreshContract::mgr() {
  if (!mgr_) mgr_ = NewManager(store_, cfg_);
  return *mgr_;
}

TokenPair RefreshContract::mustLogin(std::string_view loginID, std::string_view device) {
  base::Result<TokenPair> pair = mgr().LoginWithRefresh(loginID, {device});
  EXPECT_TRUE(pair) << pair.error().Text();
  return pair.value_or(TokenPair{});
}

TokenPair RefreshContract::mustRefresh(std::string_view refreshToken) {
  base::Result<TokenPair> pair = mgr().Refresh(refreshToken);
  EXPECT_TRUE(pair) << pair.error().Text();
  return pair.value_or(TokenPair{});
}

std::string RefreshContract::refreshError(std::string_view refreshToken) {
  base::Result<TokenPair> pair = mgr().Refresh(refreshToken);
  return pair ? "" : pair.error().Text();
}

void PrintTo(const RefreshStore& store, std::ostream* os) { *os << store.Name; }

::testing::internal::ParamGenerator<RefreshStore> RefreshContractStores(
    std::string name, std::function<std::shared_ptr<adapter::Storage>()> factory) {
  return ::testing::Values(RefreshStore{std::move(name), std::move(factory)});
}

namespace {

using namespace std::chrono_literals;

// One account, logged in with refresh on two devices, its phone family
// refreshed once.
struct Account {
  std::string ID;
  TokenPair First;   // the phone's login
  TokenPair Second;  // its refresh
  TokenPair Laptop;  // another family of the account
};

TEST_P(RefreshContract, EveryRevocationEndsTheRefreshTokensItReaches) {
  struct Case {
    const char* Name;
    std::function<base::Status(Manager&, const Account&)> Revoke;
    // What refreshing a refresh token of the phone's family answers then,
    // again and again.
    const char* PhoneAnswer;
    // What the laptop's family answers ("" for a working refresh).
    const char* LaptopAnswer;
  };
  const Case cases[] = {
      {"logout", [](Manager& m, const Account& a) { return m.LogoutByToken(a.Second.AccessToken); },
       "invalid refresh token", ""},
      {"logout of the login's own token",
       [](Manager& m, const Account& a) { return m.LogoutByToken(a.First.AccessToken); },
       "invalid refresh token", ""},
      {"kick-out", [](Manager& m, const Account& a) { return m.Kickout(a.ID, {"phone"}); },
       "invalid refresh token", ""},
      {"a new login on the device, concurrent logins off",
       [this](Manager& m, const Account& a) -> base::Status {
         cfg_->IsConcurrent = false;
         base::Result<std::string> t = m.Login(a.ID, {"phone"});
         cfg_->IsConcurrent = true;
         if (!t) return base::Fail(std::move(t.error()));
         return base::Ok();
       },
       "invalid refresh token", ""},
      {"logout-all",
       [](Manager& m, const Account& a) -> base::Status {
         base::Result<size_t> n = m.LogoutAll(a.ID);
         if (!n) return base::Fail(std::move(n.error()));
         EXPECT_EQ(*n, 3u);  // the two phone tokens and the laptop's
         return base::Ok();
       },
       "invalid refresh token", "invalid refresh token"},
      {"disable",
       [](Manager& m, const Account& a) { return m.Disable(a.ID, adapter::Duration(0)); },
       "account is disabled", "account is disabled"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Account a;
    a.ID = std::string("acct-").append(std::to_string(n++));
    a.First = mustLogin(a.ID, "phone");
    a.Second = mustRefresh(a.First.RefreshToken);
    a.Laptop = mustLogin(a.ID, "laptop");
    const TokenPair other = mustLogin("bystander", "phone");

    const base::Status revoked = c.Revoke(mgr(), a);
    ASSERT_TRUE(revoked) << revoked.error().Text();
    // Never answered as reuse, however often it is tried: the family is
    // gone, or the account refused.
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(refreshError(a.Second.RefreshToken), c.PhoneAnswer) << "attempt " << attempt;
    }
    EXPECT_EQ(refreshError(a.First.RefreshToken),
              std::string_view(c.PhoneAnswer) == "account is disabled" ? "account is disabled"
                                                                       : "invalid refresh token");
    const bool disabled = std::string_view(c.PhoneAnswer) == "account is disabled";
    // Disabling leaves issued tokens live; every other way out ends the
    // phone family's tokens.
    EXPECT_EQ(mgr().IsLogin(a.First.AccessToken), disabled);
    EXPECT_EQ(mgr().IsLogin(a.Second.AccessToken), disabled);
    if (*c.LaptopAnswer == '\0') {
      const TokenPair next = mustRefresh(a.Laptop.RefreshToken);
      EXPECT_TRUE(mgr().IsLogin(next.AccessToken));
    } else {
      EXPECT_EQ(refreshError(a.Laptop.RefreshToken), c.LaptopAnswer);
    }
    // Other accounts are untouched.
    EXPECT_TRUE(mgr().IsLogin(other.AccessToken));
    EXPECT_EQ(refreshError(other.RefreshToken), "");

    if (disabled) {
      // Still refused while the store cannot tell that it is disabled.
      store_->FailOn(Op::kLookup, "veltra:disable:",
                     base::Error(base::ErrorCode::kUnavailable, "storage unavailable: test"));
      EXPECT_EQ(refreshError(a.Second.RefreshToken), "storage unavailable: test");
      store_->Heal();
      EXPECT_EQ(refreshError(a.Second.RefreshToken), "account is disabled");
      // Refused, not used up: it works once the account is back.
      ASSERT_TRUE(mgr().Untie(a.ID));
      EXPECT_EQ(refreshError(a.Second.RefreshToken), "");
    } else {
      // A fresh login starts a family that works.
      const TokenPair again = mustLogin(a.ID, "phone");
      EXPECT_EQ(refreshError(again.RefreshToken), "");
    }
  }
}

// The family's id, from the account's list of families.
std::string OnlyFamilyOf(adapter::Storage& store, std::string_view loginID) {
  auto families = store.IndexMembers(std::string("veltra:refresh-families:").append(loginID));
  EXPECT_TRUE(families) << families.error().Text();
  EXPECT_EQ(families.value_or(std::vector<std::string>{}).size(), 1u);
  return families && families->size() == 1 ? families->front() : "";
}

// A login past the account's bound ends the tokens that expire first and,
// as every other way out does, their refresh families; a refresh whose own
// login passes the bound keeps its family going.
TEST_P(RefreshContract, TheAccountsBoundEndsTheFamiliesOfTheTokensItEnds) {
  cfg_->MaxTokensPerAccount = 1;
  // Straight on the store: the bound reads the index's size from the
  // login's batch, which the counting wrapper's one-by-one Apply cannot tell.
  const std::shared_ptr<Manager> m = NewManager(inner_, cfg_);

  base::Result<TokenPair> phone = m->LoginWithRefresh("bounded", {"phone"});
  ASSERT_TRUE(phone) << phone.error().Text();
  base::Result<TokenPair> renewed = m->Refresh(phone->RefreshToken);
  ASSERT_TRUE(renewed) << renewed.error().Text();  // its own family spared
  EXPECT_FALSE(m->IsLogin(phone->AccessToken));    // the older token ended
  EXPECT_TRUE(m->IsLogin(renewed->AccessToken));

  base::Result<std::string> tablet = m->Login("bounded", {"tablet"});
  ASSERT_TRUE(tablet) << tablet.error().Text();
  EXPECT_TRUE(m->IsLogin(*tablet));
  EXPECT_FALSE(m->IsLogin(renewed->AccessToken));
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::Result<TokenPair> again = m->Refresh(renewed->RefreshToken);
    ASSERT_FALSE(again) << "attempt " << attempt;
    EXPECT_EQ(again.error().Text(), "invalid refresh token");
  }
  m->WaitIdle();
}

TEST_P(RefreshContract, RefreshesNeverExtendAFamilyPastItsLifetime) {
  const struct {
    int64_t RefreshMaxLifetime;
    adapter::Duration Want;
  } cases[] = {
      {1000, 1000s},
      {0, 90 * 24h},  // the default
      {-1, 90 * 24h},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.RefreshMaxLifetime);
    cfg_->RefreshMaxLifetime = c.RefreshMaxLifetime;
    const std::string id = std::string("acct-").append(std::to_string(n++));
    TokenPair pair = mustLogin(id, "phone");
    const std::string family = OnlyFamilyOf(*inner_, id);
    const std::string familyKey = std::string("veltra:refresh-family:").append(family);
    auto first = inner_->TTL(familyKey);
    ASSERT_TRUE(first) << first.error().Text();
    // Stores round an expiry up to their resolution.
    EXPECT_LE(*first, c.Want + 1s);
    EXPECT_GT(*first, c.Want - 10s);
    for (int i = 0; i < 3; ++i) pair = mustRefresh(pair.RefreshToken);
    auto later = inner_->TTL(familyKey);
    ASSERT_TRUE(later) << later.error().Text();
    EXPECT_LE(*later, *first);
    // No refresh token of it outlives it.
    auto keys = inner_->Keys("veltra:refresh-live:*");
    ASSERT_TRUE(keys);
    for (const std::string& key : *keys) {
      auto ttl = inner_->TTL(key);
      ASSERT_TRUE(ttl) << key;
      EXPECT_LE(*ttl, std::min<adapter::Duration>(c.Want, 30 * 24h) + 1s) << key;
    }
    base::Result<size_t> ended = mgr().LogoutAll(id);
    ASSERT_TRUE(ended) << ended.error().Text();
  }
  EXPECT_EQ(config::DefaultConfig()->RefreshMaxLifetime, 90 * 24 * 3600);
}

TEST_P(RefreshContract, ARetryAfterARefreshTheStoreFailedIsAnOrdinaryRefresh) {
  const struct {
    Op Operation;
    const char* Prefix;
  } cases[] = {
      // Each step of a refresh, in order.
      {Op::kLookup, "veltra:refresh:"},         // finding the family
      {Op::kLookup, "veltra:refresh-family:"},  // its record
      {Op::kLookup, "veltra:disable:"},         // whether it is disabled
      {Op::kSet, "veltra:token:"},              // the new token
      {Op::kSet, "veltra:account:"},            // its mapping
      {Op::kIndexAdd, "veltra:tokens:"},        // its place in the account
      {Op::kIndexAdd, "veltra:refresh-family-tokens:"},
      {Op::kSet, "veltra:refresh-family-of:"},
      {Op::kSet, "veltra:refresh:"},  // the next refresh token
      {Op::kSet, "veltra:refresh-live:"},
      {Op::kDelete, "veltra:refresh-live:"},  // using up the one presented
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Prefix);
    const std::string id = std::string("acct-").append(std::to_string(n++));
    const TokenPair pair = mustLogin(id, "phone");

    store_->FailOn(c.Operation, c.Prefix, adapter::StorageFull());
    base::Result<TokenPair> failed = mgr().Refresh(pair.RefreshToken);
    store_->Heal();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Text(), ::testing::EndsWith("storage full"));
    // Nothing of the failed attempt is live.
    auto listed = mgr().GetTokens(id);
    ASSERT_TRUE(listed) << listed.error().Text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().Token, pair.AccessToken);

    // The retry is a refresh like any other, and the family goes on.
    const TokenPair retried = mustRefresh(pair.RefreshToken);
    EXPECT_TRUE(mgr().IsLogin(retried.AccessToken));
    const TokenPair next = mustRefresh(retried.RefreshToken);
    EXPECT_TRUE(mgr().IsLogin(next.AccessToken));
    // And a token used up by a refresh that did complete is still reuse.
    EXPECT_EQ(refreshError(pair.RefreshToken), "refresh token reused");
    EXPECT_FALSE(mgr().IsLogin(next.AccessToken));
  }
}

// Removes what it is asked to, then answers as though the store had
// failed: a reply lost on the way back.
class LosesAnswers final : public adapter::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  base::Result<std::optional<adapter::Value>> GetDelete(std::string_view key) override {
    base::Result<std::optional<adapter::Value>> r = inner_->GetDelete(key);
    if (key.starts_with(LosePrefix))
      return base::Fail(base::ErrorCode::kUnavailable, "storage unavailable: reply lost");
    return r;
  }

  std::string LosePrefix = "never";
};

TEST_P(RefreshContract, ARefreshWhoseUseWasLostLeavesThePresentedTokenUsable) {
  auto lossy = std::make_shared<LosesAnswers>(inner_);
  auto m = NewManager(lossy, cfg_);
  base::Result<TokenPair> pair = m->LoginWithRefresh("1000");
  ASSERT_TRUE(pair) << pair.error().Text();
  lossy->LosePrefix = "veltra:refresh-live:";
  base::Result<TokenPair> failed = m->Refresh(pair->RefreshToken);
  lossy->LosePrefix = "never";
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "storage unavailable: reply lost");
  base::Result<TokenPair> retried = m->Refresh(pair->RefreshToken);
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_TRUE(m->IsLogin(retried->AccessToken));
  EXPECT_TRUE(m->Refresh(retried->RefreshToken));
  m->WaitIdle();
}

}  // namespace
}  // namespace veltra::core::manager::testing
