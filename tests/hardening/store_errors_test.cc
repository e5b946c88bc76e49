// The Manager over a store that cannot answer some reads, on the in-memory
// store and on Redis: a failed read is never taken for an answer (a token
// dropped from its account's index, a disable key taken for absent), and
// LogoutAll counts only the tokens it ended while they were live.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veltra/core/adapter/testing/failing_store.h"
#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"
#include "veltra/platform/clock/clock.h"
#include "veltra/platform/random/random.h"
#include "veltra/storage/memory/memory.h"
#include "veltra/storage/redis/redis.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::hardening {
namespace {

using core::adapter::testing::FailingStore;
using Op = FailingStore::Op;
using ::testing::UnorderedElementsAreArray;

constexpr int64_t kT0 = 1'700'000'000;

// A store under test: the in-memory store on the test's clock, or a Redis
// store on a server of the test's own.
struct StoreKind {
  std::string Name;
  bool Redis = false;
};
void PrintTo(const StoreKind& k, std::ostream* os) { *os << k.Name; }

class StoreErrors : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    clock_->SetSeconds(kT0);
    std::shared_ptr<core::adapter::Storage> inner;
    if (GetParam().Redis) {
      auto server = storage::redis::testing::RedisServer::Start();
      ASSERT_TRUE(server) << server.error().Text();
      server_ = std::move(*server);
      storage::redis::Options o;
      o.Port = server_->Port();
      auto store = storage::redis::NewStorage(o);
      ASSERT_TRUE(store) << store.error().Text();
      inner = std::move(*store);
    } else {
      inner = storage::memory::NewStorage(env_);
    }
    store_ = std::make_shared<FailingStore>(std::move(inner));
    cfg_->Timeout = 7200;
    mgr_ = core::manager::NewManager(store_, cfg_, env_);
  }
  void TearDown() override {
    if (mgr_) mgr_->WaitIdle();
  }

  std::string mustLogin(std::string_view id, std::string_view device) {
    auto token = mgr_->Login(id, {device});
    EXPECT_TRUE(token) << token.error().Text();
    return token.value_or("");
  }
  std::vector<std::string> listed(std::string_view id) {
    auto tokens = mgr_->GetTokens(id);
    EXPECT_TRUE(tokens) << tokens.error().Text();
    std::vector<std::string> out;
    for (const auto& t : tokens.value_or(std::vector<core::manager::AccountToken>{})) {
      out.push_back(t.Token);
    }
    return out;
  }
  // Makes every read of keys starting with `prefix` fail as a store that
  // cannot be reached does (Exists, which cannot fail, answers false).
  void failReads(std::string_view prefix) {
    for (Op op : {Op::kGet, Op::kLookup, Op::kExists, Op::kTTL}) store_->FailOn(op, prefix, down_);
  }

  const base::Error down_{base::ErrorCode::kUnavailable, "storage unavailable: command timed out"};
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
  platform::env::Env env_{clock_, platform::random::SystemSource()};
  std::unique_ptr<storage::redis::testing::RedisServer> server_;
  std::shared_ptr<FailingStore> store_;
  std::shared_ptr<core::config::Config> cfg_ = core::config::DefaultConfig();
  std::shared_ptr<core::manager::Manager> mgr_;
};

// A listing whose record reads fail fails, and keeps every token indexed:
// once the store answers again the tokens are listed and LogoutAll ends them
// all.
TEST_P(StoreErrors, AFailedRecordReadNeverDropsATokenFromTheIndex) {
  const std::vector<std::string> tokens = {mustLogin("1000", "web"), mustLogin("1000", "app"),
                                           mustLogin("1000", "cli")};
  failReads("veltra:token:");
  for (int round = 0; round < 3; ++round) {
    auto during = mgr_->GetTokens("1000");
    ASSERT_FALSE(during) << "a listing that could not read the records answered";
    EXPECT_EQ(during.error().Code(), base::ErrorCode::kUnavailable) << during.error().Text();
    EXPECT_EQ(during.error().Text(),
              "failed to list tokens: storage unavailable: command timed out");
  }
  store_->Heal();
  EXPECT_THAT(listed("1000"), UnorderedElementsAreArray(tokens));
  auto ended = mgr_->LogoutAll("1000");
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(*ended, 3u);
  for (const std::string& t : tokens) EXPECT_FALSE(mgr_->IsLogin(t));
}

// Login and Refresh refuse a disabled account, and fail with the store's
// error, never go ahead, when the disable key cannot be read.
TEST_P(StoreErrors, AnUnreadableDisableKeyRefusesInsteadOfAllowing) {
  auto pair = mgr_->LoginWithRefresh("1000");
  ASSERT_TRUE(pair) << pair.error().Text();
  failReads("veltra:disable:");
  struct Case {
    std::string Name;
    std::function<base::Status()> Run;
  };
  auto status = [](auto r) { return r ? base::Ok() : base::Status(base::Fail(r.error())); };
  const Case cases[] = {
      {"Login", [&] { return status(mgr_->Login("1000")); }},
      {"LoginWithRefresh", [&] { return status(mgr_->LoginWithRefresh("1000")); }},
      {"Refresh", [&] { return status(mgr_->Refresh(pair->RefreshToken)); }},
  };
  for (const Case& c : cases) {
    const base::Status st = c.Run();
    ASSERT_FALSE(st) << c.Name << " went ahead without knowing whether the account is disabled";
    EXPECT_EQ(st.error().Code(), base::ErrorCode::kUnavailable) << c.Name;
    EXPECT_EQ(st.error().Text(), "storage unavailable: command timed out") << c.Name;
  }
  store_->Heal();
  ASSERT_TRUE(mgr_->Disable("1000", std::chrono::hours(1)));
  for (const Case& c : cases) {
    const base::Status st = c.Run();
    ASSERT_FALSE(st) << c.Name;
    EXPECT_EQ(st.error().Code(), base::ErrorCode::kDenied) << c.Name;
    EXPECT_EQ(st.error().Text(), "account is disabled") << c.Name;
  }
  // The refresh token was not used up by the refusals.
  ASSERT_TRUE(mgr_->Untie("1000"));
  auto next = mgr_->Refresh(pair->RefreshToken);
  EXPECT_TRUE(next) << next.error().Text();
}

// LogoutAll's count is the tokens that were live and are now ended: a token
// idle past ActiveTimeout (which IsLogin and GetTokens report not live) is
// removed but not counted.
TEST_P(StoreErrors, LogoutAllCountsOnlyTokensThatWereLive) {
  cfg_->ActiveTimeout = 60;
  cfg_->AutoRenew = false;
  const std::string idle1 = mustLogin("1000", "web");
  const std::string idle2 = mustLogin("1000", "app");
  clock_->AdvanceSeconds(50);
  const std::string live = mustLogin("1000", "cli");
  clock_->AdvanceSeconds(20);  // the first two idle for 70 s, the last for 20 s
  auto ended = mgr_->LogoutAll("1000");
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(*ended, 1u);
  for (const std::string& t : {idle1, idle2, live}) {
    EXPECT_FALSE(mgr_->IsLogin(t));
    EXPECT_FALSE(store_->Inner().Exists("veltra:token:" + t)) << "records are removed all the same";
  }
  auto again = mgr_->LogoutAll("1000");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreErrors,
                         ::testing::Values(StoreKind{"memory", false}, StoreKind{"redis", true}),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace veltra::hardening
