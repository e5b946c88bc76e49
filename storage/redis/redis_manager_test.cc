// The login manager with its state in Redis: what it writes there, renewal,
// logout, kick-out, two managers sharing one server, and a server restart.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"
#include "veltra/core/manager/testing/refresh_contract.h"
#include "veltra/storage/redis/redis.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis {
namespace {

using core::manager::Manager;
using platform::clock::ManualClock;

// Drives a Manager against a Redis server started afresh for each test, then reads the server
// directly with raw commands, so that keys and expiries are checked apart from what the manager
// answers. A second manager from newManager has its own store but the same server, config and
// clock objects, so what one writes the other must see. Manager time is manual and stands still
// until a test advances it, while PTTL counts down in real time. Tests call WaitIdle where pending
// work could disturb the next read, flush or server stop.
class RedisManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::RedisServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    // In seconds. The bounds near 7200'000 ms in the tests below follow from it.
    cfg_->Timeout = 7200;
    manager_ = newManager();
  }

  // Answers null on failure instead of asserting, since ASSERT macros work only in functions
  // returning void.
  std::shared_ptr<Manager> newManager() {
    Options o;
    o.Port = server_->Port();
    auto store = NewStorage(o);
    EXPECT_TRUE(store) << store.error().Text();
    if (!store) return nullptr;
    return core::manager::NewManager(*store, cfg_, {clock_, platform::env::Env::Default().Random});
  }

  // A failed command becomes "error: ..." text, so a comparison with the expected reply fails and
  // shows the reason.
  std::string raw(std::initializer_list<std::string_view> args) const {
    auto r = server_->Run(args);
    return r ? *r : "error: " + r.error().Text();
  }
  // Milliseconds left. Redis answers -1 for a key without expiry and -2 for a missing one, so a
  // lower bound on the result catches both.
  int64_t ttl(std::string_view key) const { return std::stoll(raw({"PTTL", key})); }

  // Declared before manager_, so it is destroyed after it: the fixture's manager lets go of its
  // store while the server still exists.
  std::unique_ptr<testing::RedisServer> server_;
  // Goes to the managers but not into the store's Options, so advancing it ages records without
  // shortening any expiry in Redis.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(platform::clock::SystemClock()->NowNanos());
  std::shared_ptr<core::config::Config> cfg_ = core::config::DefaultConfig();
  std::shared_ptr<Manager> manager_;
};

TEST_F(RedisManagerTest, LoginCheckLogout) {
  auto token = manager_->Login("1000");
  ASSERT_TRUE(token) << token.error().Text();
  const std::string tokenKey = "veltra:token:" + *token;
  // Read after the login, yet equal to the record's times, because the manual clock has not moved.
  const int64_t now = clock_->NowSeconds();

  EXPECT_EQ(raw({"GET", tokenKey}),
            "{\"loginId\":\"1000\",\"device\":\"default\",\"createTime\":" + std::to_string(now) +
                ",\"activeTime\":" + std::to_string(now) + "}");
  EXPECT_EQ(raw({"GET", "veltra:account:1000:default"}), *token);
  // The store rounds an expiry up to the end of its last live second: set at 100.7 s, 7200 s ends
  // at 7301 s, leaving 7200.3 s. Hence the upper bound of 7201 s; the lower one leaves a second
  // for the test to run.
  for (const char* key : {tokenKey.c_str(), "veltra:account:1000:default"}) {
    EXPECT_GT(ttl(key), 7199'000) << key;
    EXPECT_LE(ttl(key), 7201'000) << key;
  }
  EXPECT_GT(ttl("veltra:session:1000"), 7199'000);  // as long as the token
  EXPECT_LE(ttl("veltra:session:1000"), 7201'000);

  EXPECT_TRUE(manager_->IsLogin(*token));
  EXPECT_EQ(*manager_->GetLoginID(*token), "1000");
  ASSERT_TRUE(manager_->LogoutByToken(*token));
  EXPECT_FALSE(manager_->IsLogin(*token));
  EXPECT_EQ(manager_->CheckLogin(*token).error().Text(), "not login");
  EXPECT_EQ(raw({"EXISTS", tokenKey}), "0");
  EXPECT_EQ(raw({"GET", "veltra:account:1000:default"}), *token);  // stays
}

TEST_F(RedisManagerTest, CheckRenewsTheTokenAndTheAccountMappingThatNamesIt) {
  auto token = manager_->Login("1000");
  ASSERT_TRUE(token);
  const std::string tokenKey = "veltra:token:" + *token;
  // As if most of the lifetime had passed.
  ASSERT_EQ(raw({"PEXPIRE", tokenKey, "10000"}), "1");
  // With both keys cut to 10 s, more than 7000 s left afterwards can only come from a renewal.
  ASSERT_EQ(raw({"PEXPIRE", "veltra:account:1000:default", "10000"}), "1");
  // Moves the clock so that the renewed activeTime differs from the one written at login.
  clock_->AdvanceSeconds(100);

  ASSERT_TRUE(manager_->CheckLogin(*token));
  // The renewal may finish after CheckLogin has returned, so wait before reading its effects.
  manager_->WaitIdle();
  EXPECT_GT(ttl(tokenKey), 7000'000);
  EXPECT_GT(ttl("veltra:account:1000:default"), 7000'000);
  const std::string record = raw({"GET", tokenKey});
  EXPECT_NE(record.find("\"activeTime\":" + std::to_string(clock_->NowSeconds())),
            std::string::npos)
      << record;
}

TEST_F(RedisManagerTest, AccountTokensListedAndEndedFromAnotherManager) {
  auto other = newManager();
  auto a = manager_->Login("1000");
  auto b = manager_->Login("1000");
  auto c = other->Login("1000", {"phone"});
  auto d = other->Login("2000");
  ASSERT_TRUE(a && b && c && d);
  // The tokens a, b and c; account 2000 has an index of its own.
  EXPECT_EQ(raw({"ZCARD", "veltra:tokens:1000"}), "3");
  auto listed = other->GetTokens("1000");
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->size(), 3u);

  ASSERT_TRUE(manager_->LogoutByToken(*a));
  EXPECT_EQ(raw({"ZCARD", "veltra:tokens:1000"}), "2");
  auto ended = other->LogoutAll("1000");
  ASSERT_TRUE(ended) << ended.error().Text();
  // Three tokens less the one already logged out.
  EXPECT_EQ(*ended, 2u);
  for (const auto* t : {&*a, &*b, &*c}) EXPECT_FALSE(manager_->IsLogin(*t));
  EXPECT_TRUE(manager_->IsLogin(*d));
  // Redis removes a sorted set along with its last member, so no empty index is left behind.
  EXPECT_EQ(raw({"EXISTS", "veltra:tokens:1000"}), "0");
}

TEST_F(RedisManagerTest, AListingTheServerWillNotReadPrunesNothing) {
  constexpr int kTokens = 300;
  std::vector<std::string> tokens;
  for (int i = 0; i < kTokens; ++i) {
    auto t = manager_->Login("1000", {"d" + std::to_string(i)});
    ASSERT_TRUE(t) << t.error().Text();
    tokens.push_back(*t);
  }
  // Some records gone behind the index's back, so a listing that read
  // them would unindex them.
  for (int i = 0; i < kTokens; i += 10) raw({"DEL", "veltra:token:" + tokens[i]});
  const std::string password = testing::RandomPassword();
  // This user may run everything except MGET: the index can be read, but the records it names
  // cannot.
  ASSERT_EQ(raw({"ACL", "SETUSER", "lister", "on", ">" + password, "~*", "+@all", "-mget"}), "OK");
  Options o;
  o.Port = server_->Port();
  o.User = "lister";
  o.Password = password;
  auto store = NewStorage(o);
  ASSERT_TRUE(store) << store.error().Text();
  auto refused =
      core::manager::NewManager(*store, cfg_, {clock_, platform::env::Env::Default().Random});
  auto listed = refused->GetTokens("1000");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Text().starts_with("failed to list tokens: redis error: NOPERM"))
      << listed.error().Text();
  // Still 300 although 30 records are gone: a refused read must not pass for missing records, or
  // live tokens would lose their index entries.
  EXPECT_EQ(raw({"ZCARD", "veltra:tokens:1000"}), std::to_string(kTokens));
  // A listing that reads them does unindex them.
  listed = manager_->GetTokens("1000");
  ASSERT_TRUE(listed) << listed.error().Text();
  // Every tenth of 300 records was deleted, which leaves 270.
  EXPECT_EQ(listed->size(), kTokens - kTokens / 10);
  EXPECT_EQ(raw({"ZCARD", "veltra:tokens:1000"}), std::to_string(kTokens - kTokens / 10));
}

TEST_F(RedisManagerTest, RefreshRotationAndReuseAcrossManagers) {
  auto other = newManager();
  auto first = manager_->LoginWithRefresh("1000");
  ASSERT_TRUE(first) << first.error().Text();
  auto second = other->Refresh(first->RefreshToken);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(manager_->IsLogin(second->AccessToken));
  // The first refresh token was used up by the other manager. Presenting it again ends the whole
  // login: both access tokens and the newer refresh token stop working.
  auto reused = manager_->Refresh(first->RefreshToken);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().Text(), "refresh token reused");
  EXPECT_FALSE(other->IsLogin(first->AccessToken));
  EXPECT_FALSE(other->IsLogin(second->AccessToken));
  EXPECT_EQ(other->Refresh(second->RefreshToken).error().Text(), "invalid refresh token");
}

// One server for the refresh suite, emptied before each test.
std::shared_ptr<core::adapter::Storage> RefreshContractStore() {
  // Started by the first call and kept until exit. A failed start is kept too, as null, so later
  // calls answer null without trying again.
  static const std::unique_ptr<testing::RedisServer> kServer = [] {
    auto s = testing::RedisServer::Start();
    if (!s) ADD_FAILURE() << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }();
  if (kServer == nullptr || !kServer->Run({"FLUSHALL"})) return nullptr;
  Options o;
  o.Port = kServer->Port();
  auto store = NewStorage(o);
  if (!store) ADD_FAILURE() << store.error().Text();
  return store ? *store : nullptr;
}

using core::manager::testing::RefreshContract;
using core::manager::testing::RefreshContractStores;
INSTANTIATE_TEST_SUITE_P(Redis, RefreshContract,
                         RefreshContractStores("redis", RefreshContractStore));

TEST_F(RedisManagerTest, ANonceIsConsumedOnceUnderARace) {
  auto nonce = manager_->GetNonceManager()->Generate();
  ASSERT_TRUE(nonce) << nonce.error().Text();
  // Counted in an atomic and checked after the joins. Were reading and deleting the nonce separate
  // steps, two threads could both win.
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      if (manager_->GetNonceManager()->Consume(*nonce)) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST_F(RedisManagerTest, Kickout) {
  struct Case {
    bool Concurrent;
    bool FirstLiveAfterSecondLogin;
  };
  // When concurrent, the second login leaves the first token live; otherwise it ends it. Kickout
  // without a device then ends only the default device's latest token, so the first keeps its
  // state and the phone stays logged in.
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.Concurrent);
    // Takes effect on the existing manager, which holds this same config object.
    cfg_->IsConcurrent = c.Concurrent;
    auto first = manager_->Login("1000");
    auto second = manager_->Login("1000");
    auto other = manager_->Login("1000", {"phone"});
    ASSERT_TRUE(first && second && other);
    EXPECT_EQ(manager_->IsLogin(*first), c.FirstLiveAfterSecondLogin);

    ASSERT_TRUE(manager_->Kickout("1000"));
    EXPECT_FALSE(manager_->IsLogin(*second));
    EXPECT_EQ(manager_->IsLogin(*first), c.FirstLiveAfterSecondLogin);
    EXPECT_TRUE(manager_->IsLogin(*other));
    EXPECT_TRUE(manager_->Kickout("2000"));  // never logged in
    // Let pending work finish before the flush, so that no late write reaches the next round.
    manager_->WaitIdle();
    ASSERT_TRUE(server_->Run({"FLUSHALL"}));
  }
}

TEST_F(RedisManagerTest, TwoManagersShareOneServer) {
  auto other = newManager();
  ASSERT_NE(other, nullptr);
  auto token = manager_->Login("1000");
  ASSERT_TRUE(token);
  EXPECT_TRUE(other->IsLogin(*token));
  EXPECT_EQ(*other->GetLoginID(*token), "1000");
  ASSERT_TRUE(other->LogoutByToken(*token));
  EXPECT_FALSE(manager_->IsLogin(*token));
}

TEST_F(RedisManagerTest, ServerRestartInTheMiddle) {
  auto token = manager_->Login("1000");
  ASSERT_TRUE(token);
  manager_->WaitIdle();

  server_->Stop();
  // IsLogin has no way to report an error, so an unreachable store reads as not logged in; Login
  // below does say why.
  EXPECT_FALSE(manager_->IsLogin(*token));
  auto down = manager_->Login("1001");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Text().starts_with("storage unavailable: ")) << down.error().Text();

  ASSERT_TRUE(server_->Restart());
  // The server kept nothing; the manager works again at once.
  EXPECT_FALSE(manager_->IsLogin(*token));
  // Same manager and store as before the stop: the store reconnects without being reopened.
  auto again = manager_->Login("1000");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(manager_->IsLogin(*again));
  manager_->WaitIdle();
}

}  // namespace
}  // namespace veltra::storage::redis
