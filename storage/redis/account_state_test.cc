// Per-account state on both stores, through the Manager: the session lives
// as long as a token of its account can, an account holds at most
// MaxTokensPerAccount live tokens, and listing or ending an account's tokens
// reads them in batches. The same tests run on the in-memory store and on
// Redis, the time of both from one injected clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "veltra/core/adapter/async_storage.h"
#include "veltra/core/adapter/testing/failing_store.h"
#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"
#include "veltra/platform/clock/clock.h"
#include "veltra/platform/random/random.h"
#include "veltra/storage/memory/memory.h"
#include "veltra/storage/redis/redis.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis {
namespace {

using core::adapter::testing::FailingStore;
using core::manager::Manager;
using platform::clock::ManualClock;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;
using Op = FailingStore::Op;

// A store on `clock`: its own name and a factory.
struct StoreKind {
  std::string Name;
  std::function<std::shared_ptr<core::adapter::Storage>(std::shared_ptr<ManualClock>)> Make;
};
void PrintTo(const StoreKind& k, std::ostream* os) { *os << k.Name; }

testing::RedisServer* SharedServer() {
  static const std::unique_ptr<testing::RedisServer> kServer = [] {
    auto s = testing::RedisServer::Start();
    if (!s) ADD_FAILURE() << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }();
  return kServer.get();
}

const StoreKind kStores[] = {
    {"memory",
     [](std::shared_ptr<ManualClock> clock) {
       return memory::NewStorage({clock, platform::random::SystemSource()});
     }},
    {"redis",
     [](std::shared_ptr<ManualClock> clock) -> std::shared_ptr<core::adapter::Storage> {
       testing::RedisServer* server = SharedServer();
       if (server == nullptr || !server->Run({"FLUSHALL"})) return nullptr;
       Options o;
       o.Port = server->Port();
       o.Clock = clock;
       auto store = NewStorage(o);
       EXPECT_TRUE(store) << store.error().Text();
       return store ? *store : nullptr;
     }},
};

class AccountStateTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    store_ = GetParam().Make(clock_);
    ASSERT_NE(store_, nullptr);
    cfg_->Timeout = 7200;
  }

  Manager& mgr() {
    if (!mgr_) mgr_ = core::manager::NewManager(store_, cfg_, env_);
    return *mgr_;
  }

  std::string mustLogin(std::string_view id) {
    auto token = mgr().Login(id);
    EXPECT_TRUE(token) << token.error().Text();
    return token.value_or("");
  }

  // The session's remaining life in whole seconds (rounded up), as the
  // store tells it from the injected clock (memory) or the server's (Redis,
  // whose clock the injected one starts at); -1 for none.
  int64_t sessionSeconds(std::string_view id) {
    auto ttl = store_->TTL("veltra:session:" + std::string(id));
    if (!ttl) return -2;
    if (*ttl == core::adapter::Storage::kNoExpiry) return -1;
    return std::chrono::ceil<std::chrono::seconds>(*ttl).count();
  }

  std::vector<std::string> listed(std::string_view id) {
    auto tokens = mgr().GetTokens(id);
    EXPECT_TRUE(tokens) << tokens.error().Text();
    std::vector<std::string> out;
    for (const auto& t : tokens.value_or(std::vector<core::manager::AccountToken>{})) {
      out.push_back(t.Token);
    }
    return out;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      platform::clock::SystemClock()->NowNanos() / 1'000'000'000 * 1'000'000'000);
  platform::env::Env env_{clock_, platform::random::SystemSource()};
  std::shared_ptr<core::adapter::Storage> store_;
  std::shared_ptr<core::config::Config> cfg_ = core::config::DefaultConfig();
  std::shared_ptr<Manager> mgr_;
};

INSTANTIATE_TEST_SUITE_P(Stores, AccountStateTest, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return info.param.Name; });

TEST_P(AccountStateTest, TheSessionLivesAsLongAsATokenOfItsAccount) {
  cfg_->MaxLifetime = 8000;
  const std::string first = mustLogin("1000");
  // The store keeps the whole last second, Redis to its end.
  EXPECT_NEAR(sessionSeconds("1000"), 7201, 1);

  // A renewal 100 s on moves the session with the token.
  clock_->AdvanceSeconds(100);
  ASSERT_TRUE(mgr().IsLogin(first));
  mgr().WaitIdle();
  EXPECT_NEAR(sessionSeconds("1000"), GetParam().Name == "memory" ? 7201 : 7301, 1);

  // A second login 3000 s in: the session follows it; a renewal of the
  // first token, which MaxLifetime holds to 8000 s from its login, never
  // shortens it.
  clock_->AdvanceSeconds(2900);
  const std::string second = mustLogin("1000");
  const int64_t afterLogin = sessionSeconds("1000");
  clock_->AdvanceSeconds(1);
  ASSERT_TRUE(mgr().IsLogin(first));
  mgr().WaitIdle();
  EXPECT_GE(sessionSeconds("1000"), afterLogin - 1);
  EXPECT_TRUE(mgr().IsLogin(second));

  // Tokens that never expire keep a session that never expires. The
  // renewals still queued read the Config: they end before it changes.
  mgr().WaitIdle();
  cfg_->Timeout = -1;
  cfg_->MaxLifetime = 0;
  mustLogin("2000");
  EXPECT_EQ(sessionSeconds("2000"), -1);
}

TEST_P(AccountStateTest, ALoginBeyondTheBoundEndsTheTokensThatExpireFirst) {
  EXPECT_EQ(cfg_->MaxTokensPerAccount, 1000);  // the documented default
  cfg_->MaxTokensPerAccount = 3;
  cfg_->AutoRenew = false;
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    tokens.push_back(mustLogin("1000"));
    clock_->AdvanceSeconds(1);  // each token expires a second after the one before
  }
  mustLogin("other");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(mgr().IsLogin(tokens[i]), i >= 2) << i;
  EXPECT_THAT(listed("1000"), UnorderedElementsAreArray({tokens[2], tokens[3], tokens[4]}));
  EXPECT_EQ(listed("other").size(), 1u);

  // The asynchronous login keeps the bound too, right after its answer.
  if (auto* async = dynamic_cast<core::adapter::AsyncStorage*>(store_.get()); async != nullptr) {
    ASSERT_TRUE(mgr().CanLoginAsync());
    std::promise<base::Result<std::string>> answered;
    mgr().LoginAsync("1000",
                     [&](base::Result<std::string> r) { answered.set_value(std::move(r)); });
    auto token = answered.get_future().get();
    ASSERT_TRUE(token) << token.error().Text();
    mgr().WaitIdle();
    EXPECT_FALSE(mgr().IsLogin(tokens[2]));
    EXPECT_THAT(listed("1000"), UnorderedElementsAreArray({tokens[3], tokens[4], *token}));
  }

  // No bound: every login stays.
  cfg_->MaxTokensPerAccount = 0;
  for (int i = 0; i < 4; ++i) mustLogin("1000");
  EXPECT_EQ(listed("1000").size(), 7u);
}

TEST_P(AccountStateTest, ListingAndEndingAnAccountReadInBatches) {
  cfg_->ActiveTimeout = 600;
  auto spy = std::make_shared<FailingStore>(store_);
  store_ = spy;
  std::vector<std::string> tokens;
  for (int i = 0; i < 40; ++i) tokens.push_back(mustLogin("1000"));
  // One token ended behind the Manager's back, one left idle past the
  // activity limit: listing drops both.
  ASSERT_TRUE(spy->Inner().Delete("veltra:token:" + tokens[0]));
  clock_->AdvanceSeconds(300);
  for (size_t i = 2; i < tokens.size(); ++i) ASSERT_TRUE(mgr().IsLogin(tokens[i]));
  mgr().WaitIdle();
  clock_->AdvanceSeconds(400);  // tokens[1] idle for 700 s, the others for 400 s

  spy->ResetCalls();
  const std::vector<std::string> live(tokens.begin() + 2, tokens.end());
  EXPECT_THAT(listed("1000"), UnorderedElementsAreArray(live));
  // Not a read per token: the index, one batch of reads, one of removals
  // and one that ends the idle token.
  EXPECT_EQ(spy->Calls(Op::kGet), 0u);
  EXPECT_EQ(spy->Calls(Op::kExists), 0u);
  EXPECT_EQ(spy->Calls(Op::kIndexMembers), 1u);
  EXPECT_LE(spy->Calls(Op::kApply), 4u);
  EXPECT_FALSE(mgr().IsLogin(tokens[1]));

  spy->ResetCalls();
  auto ended = mgr().LogoutAll("1000");
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(*ended, live.size());
  // The account's index and its refresh families' (none here), then the
  // takes and the removals.
  EXPECT_LE(spy->Calls(Op::kIndexMembers), 2u);
  EXPECT_LE(spy->Calls(Op::kApply), 2u);
  EXPECT_EQ(spy->Calls(Op::kGet), 0u);
  for (const std::string& t : live) EXPECT_FALSE(mgr().IsLogin(t));
  EXPECT_THAT(listed("1000"), IsEmpty());
}

TEST_P(AccountStateTest, ARecordTheStoreCannotReadFailsTheListingAndStaysListed) {
  auto spy = std::make_shared<FailingStore>(store_);
  store_ = spy;
  const std::string token = mustLogin("1000");
  spy->FailOn(Op::kLookup, "veltra:token:",
              base::Error(base::ErrorCode::kUnavailable, "storage unavailable: test"));
  auto tokens = mgr().GetTokens("1000");
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().Text(), "failed to list tokens: storage unavailable: test");
  spy->Heal();
  EXPECT_THAT(listed("1000"), UnorderedElementsAreArray({token}));
}

}  // namespace
}  // namespace veltra::storage::redis
