/*
 * Drives the Manager through its public calls against an in-memory store and checks what each call
 * leaves there: keys, JSON text, expiries and the number of store operations. The Manager usually
 * works through a wrapper that counts calls and injects failures, while tests seed and read the
 * memory store underneath directly, which leaves those counts alone. Store and Manager share a
 * manual clock, so time moves when a test moves it and expiries can be compared exactly. Renewals
 * run on worker threads, so a test calls WaitIdle before it looks at their effect. For the
 * asynchronous calls another wrapper queues operations until the test answers them.
 */
#include "veltra/core/manager/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veltra/base/executor.h"
#include "veltra/core/adapter/testing/failing_store.h"
#include "veltra/core/adapter/testing/forwarding_store.h"
#include "veltra/platform/clock/clock.h"
#include "veltra/platform/random/random.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::core::manager {
namespace {

using adapter::Duration;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Whole seconds, so expiries come out exact. Expected JSON texts below also spell it as
// 1700000000, so the two must change together.
constexpr int64_t kT0 = 1'700'000'000;

using adapter::testing::FailingStore;
using Op = FailingStore::Op;

// The Manager, the store and the tests share one config object and one clock: a field changed in
// cfg_ applies to later calls on a Manager that already exists.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    clock_->SetSeconds(kT0);
    // With the store's extra last second, an expiry read at the instant of its write is 7201
    // seconds.
    cfg_->Timeout = 7200;
  }

  // Built at first use, so a test can first change cfg_ or put a Manager with other options into
  // mgr_, which is then kept.
  Manager& mgr() {
    if (!mgr_) mgr_ = NewManager(spy_, cfg_, env_);
    return *mgr_;
  }

  // An empty device list takes the overload without a device. A failed login is recorded but does
  // not stop the test: the caller then goes on with an empty token.
  std::string mustLogin(std::string_view id, std::initializer_list<std::string_view> device = {}) {
    auto token = device.size() == 0 ? mgr().Login(id) : mgr().Login(id, device);
    EXPECT_TRUE(token) << token.error().Text();
    return token ? *token : std::string();
  }

  // The text under `key`, or nullopt when there is none.
  std::optional<std::string> text(std::string_view key) {
    // Reads below the spy, so it adds nothing to the call counts. A value that is not text gives
    // nullopt just as a missing key does.
    auto v = store_->Get(key);
    if (!v || !v->IsText()) return std::nullopt;
    return *v->Text();
  }
  // A failed read gives Duration::min(), which equals none of the positive expiries the tests
  // expect.
  Duration ttl(std::string_view key) {
    auto ttl = store_->TTL(key);
    return ttl ? *ttl : Duration::min();
  }
  // The prefix is written out here, so a changed key layout makes the tests fail instead of moving
  // along with them.
  static std::string tokenKey(std::string_view t) { return "veltra:token:" + std::string(t); }

  // Members are initialised in the order they are declared, and each of these uses the ones before
  // it: env_ takes the clock, store_ takes env_, spy_ wraps store_. mgr_ comes last and so is
  // released first.
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
  platform::env::Env env_{clock_, platform::random::SystemSource()};
  std::shared_ptr<adapter::Storage> store_ = storage::memory::NewStorage(env_);
  // Wraps the same data as store_: what the Manager writes through it can be read there, and what
  // a test seeds there is visible to the Manager.
  std::shared_ptr<FailingStore> spy_ = std::make_shared<FailingStore>(store_);
  std::shared_ptr<config::Config> cfg_ = config::DefaultConfig();
  std::shared_ptr<Manager> mgr_;
};

// The exact stored text, member order included, with times in whole seconds. It escapes nothing,
// so it suits ids and devices that JSON stores unchanged.
std::string Record(std::string_view id, std::string_view device, int64_t create, int64_t active) {
  return R"({"loginId":")" + std::string(id) + R"(","device":")" + std::string(device) +
         R"(","createTime":)" + std::to_string(create) + R"(,"activeTime":)" +
         std::to_string(active) + "}";
}

TEST_F(ManagerTest, LoginWritesRecordMappingAndAFreshSession) {
  // A leftover session without expiry: the login must replace both its text and its lifetime, not
  // merge with it or keep it.
  ASSERT_TRUE(store_->Set("veltra:session:1000", adapter::Value("old"), Duration(0)));
  const std::string token = mustLogin("1000");

  // Creation and activity time both start at the instant of the login; a renewal later moves the
  // second one alone.
  EXPECT_EQ(text(tokenKey(token)), Record("1000", "default", kT0, kT0));
  EXPECT_EQ(text("veltra:account:1000:default"), token);
  EXPECT_EQ(text("veltra:session:1000"),
            R"({"id":"1000","createTime":1700000000,"data":{"device":"default",)"
            R"("loginId":"1000","loginTime":1700000000}})");
  // Token, mapping and session expire Timeout after the login (the store
  // keeps the whole last second): the session lives as long as the token.
  EXPECT_EQ(ttl(tokenKey(token)), seconds(7201));
  EXPECT_EQ(ttl("veltra:account:1000:default"), seconds(7201));
  EXPECT_EQ(ttl("veltra:session:1000"), seconds(7201));

  EXPECT_TRUE(mgr().IsLogin(token));
  EXPECT_EQ(mgr().GetLoginID(token), "1000");
}

TEST_F(ManagerTest, LoginWritesInOneBatch) {
  const std::string token = mustLogin("1000");
  EXPECT_EQ(spy_->Calls(Op::kLookup), 1u);  // the disable key, read so that a failure shows
  EXPECT_EQ(spy_->Calls(Op::kExists), 0u);
  // The spy counts the batch itself and also each write inside it, which is why the three sets
  // below show up beside a single Apply.
  EXPECT_EQ(spy_->Calls(Op::kApply), 1u);
  EXPECT_EQ(spy_->Calls(Op::kSet), 3u);       // record, mapping, and the session once
  EXPECT_EQ(spy_->Calls(Op::kIndexAdd), 1u);  // the account index, after the batch
  // The sum, six, leaves no room for an operation of a kind not listed above.
  EXPECT_EQ(spy_->Calls(), 1u + 1 + 3 + 1);
}

// Each row breaks one write of a login and lists exactly the keys that may remain. Token and
// session must be gone in every row; the mapping remains when it was the index that failed.
TEST_F(ManagerTest, FailedLoginWriteTakesBackTheLaterWritesOfItsBatch) {
  const struct {
    Op Operation;
    const char* FailSet;
    std::vector<std::string> Left;
  } cases[] = {
      {Op::kSet, "veltra:token:", {}},
      {Op::kSet, "veltra:account:", {}},
      // The mapping names a token that is gone: a kick-out of it does nothing.
      {Op::kIndexAdd, "veltra:tokens:", {"veltra:account:1000:default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FailSet);
    // A new store and spy per row, so neither leftover keys nor call counts carry over.
    auto store = storage::memory::NewStorage(env_);
    auto spy = std::make_shared<FailingStore>(store);
    // The text need not be the whole key: "veltra:token:" catches the token's key although the
    // token itself cannot be known in advance.
    spy->FailOn(c.Operation, c.FailSet, base::Error("store down"));
    ASSERT_FALSE(NewManager(spy, cfg_, env_)->Login("1000"));
    EXPECT_EQ(spy->Calls(Op::kApply), 2u);  // the login's writes, then what is taken back
    EXPECT_THAT(store->Keys("veltra:*").value(), ::testing::UnorderedElementsAreArray(c.Left));
  }
}

TEST_F(ManagerTest, CheckTokenIsOneRead) {
  // A renewal would add its own store operations from a worker thread and upset the counts.
  cfg_->AutoRenew = false;
  const std::string token = mustLogin("1000");
  // Two records without a usable login id: text that does not decode, and an empty value. The key
  // exists in both cases, and that alone makes the token live.
  ASSERT_TRUE(store_->Set(tokenKey("bad"), adapter::Value("{not json"), seconds(100)));
  ASSERT_TRUE(store_->Set(tokenKey("none"), adapter::Value(), seconds(100)));
  using Outcome = TokenCheck::Outcome;
  const struct {
    std::string Token;
    Outcome State;
    std::string LoginId;
    size_t Lookups;
  } cases[] = {
      {token, Outcome::kLive, "1000", 1},
      {"never-issued", Outcome::kNotLogin, "", 1},
      {"", Outcome::kNotLogin, "", 0},
      {"bad", Outcome::kLive, "", 1},   // live; GetLoginID fails on the record
      {"none", Outcome::kLive, "", 1},  // live; GetLoginID: "token not found"
  };
  // With the activity check off and on. The clock stands still, so the good token has been idle
  // for 0 seconds and passes the limit of 60.
  for (int activeTimeout : {-1, 60}) {
    cfg_->ActiveTimeout = activeTimeout;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Token + " " + std::to_string(activeTimeout));
      // Needed in each round, since the IsLogin call at the end of the round before was counted
      // too.
      spy_->ResetCalls();
      const TokenCheck check = mgr().CheckToken(c.Token);
      EXPECT_EQ(check.State, c.State);
      EXPECT_EQ(check.LoginID, c.LoginId);
      EXPECT_FALSE(check.StoreError);
      EXPECT_EQ(spy_->Calls(Op::kLookup), c.Lookups);
      EXPECT_EQ(spy_->Calls(), c.Lookups);  // nothing but that read
      // Comes after the counts are read, because IsLogin does store reads of its own. Both ways of
      // checking must agree on every row.
      EXPECT_EQ(check.Live(), mgr().IsLogin(c.Token));
    }
  }
}

TEST_F(ManagerTest, CheckTokenActivityTimeoutAndRenewal) {
  cfg_->ActiveTimeout = 60;
  cfg_->AutoRenew = false;
  // The limit is inclusive: exactly 60 seconds of idling is still live, 61 is not.
  for (const auto& [idle, live] : {std::pair{60, true}, std::pair{61, false}}) {
    SCOPED_TRACE(idle);
    // Takes the clock back, since the round before left it 60 seconds ahead.
    clock_->SetSeconds(kT0);
    const std::string token = mustLogin("1000");
    clock_->AdvanceSeconds(idle);
    EXPECT_EQ(mgr().CheckToken(token).Live(), live);
    EXPECT_EQ(store_->Exists(tokenKey(token)), live);  // an idle token is deleted
  }

  // A live check starts the same renewal as IsLogin.
  cfg_->AutoRenew = true;
  clock_->SetSeconds(kT0);
  const std::string token = mustLogin("1000");
  clock_->AdvanceSeconds(30);
  ASSERT_TRUE(mgr().CheckToken(token).Live());
  // The renewal runs on a worker; without this wait the record could be read before it is written.
  mgr().WaitIdle();
  // Only the activity time moved, by 30 seconds. The expiry is whole again at 7201, where it would
  // read 7171 without a renewal.
  EXPECT_EQ(text(tokenKey(token)), Record("1000", "default", kT0, kT0 + 30));
  EXPECT_EQ(ttl(tokenKey(token)), seconds(7201));
}

TEST_F(ManagerTest, CheckTokenTellsAStoreErrorFromNotLogin) {
  const std::string token = mustLogin("1000");
  const base::Error down("store down");
  // Set after the login, and limited to lookups under the token prefix.
  spy_->FailOn(Op::kLookup, "veltra:token:", down);
  const TokenCheck check = mgr().CheckToken(token);
  EXPECT_EQ(check.State, TokenCheck::Outcome::kStoreError);
  ASSERT_TRUE(check.StoreError);
  // The caller gets the store's own error, so it can tell an unreachable store from a token that
  // is not logged in.
  EXPECT_TRUE(check.StoreError->SameAs(down));
  EXPECT_FALSE(check.Live());
  EXPECT_TRUE(check.LoginID.empty());
}

// A memory store with asynchronous reads that wait until the test answers
// them.
class HeldAsyncStore final : public adapter::testing::ForwardingStore,
                             public adapter::AsyncStorage {
 public:
  using ForwardingStore::ForwardingStore;

  // Nothing is read yet: the key is copied, because the view may not outlive the call, and the
  // callback is kept with it until AnswerAll runs the closure.
  void LookupAsync(std::string_view key,
                   Done<base::Result<std::optional<adapter::Value>>> done) override {
    held_.push_back([this, key = std::string(key), done = std::move(done)]() mutable {
      // Looked at when the operation is answered, not when it is queued, so a test can set the
      // flag for operations already held.
      if (Unreachable)
        return done(base::Fail(base::ErrorCode::kUnavailable, "storage unavailable: test"));
      done(inner_->Lookup(key));
    });
  }
  // The Unreachable flag has no effect here: a held deletion is carried out whatever its value.
  void DeleteAsync(std::string_view key, Done<base::Status> done) override {
    held_.push_back([this, key = std::string(key), done = std::move(done)]() mutable {
      done(inner_->Delete(key));
    });
  }
  // The callback takes a plain bool and has no way to carry an error, so an unreachable store
  // reads as a missing key.
  void ExistsAsync(std::string_view key, Done<bool> done) override {
    held_.push_back([this, key = std::string(key), done = std::move(done)]() mutable {
      done(!Unreachable && inner_->Exists(key));
    });
  }
  void ApplyAsync(std::span<const adapter::Write> writes,
                  Done<std::vector<base::Status>> done) override {
    // Keys and values copied, as the contract asks.
    auto keys = std::make_shared<std::vector<std::string>>();
    // Copying the writes copies their values, but their keys still refer to the caller's memory
    // until they are pointed at the strings in keys below.
    auto copies = std::make_shared<std::vector<adapter::Write>>(writes.begin(), writes.end());
    for (const adapter::Write& w : writes) keys->emplace_back(w.Key);
    // A separate loop on purpose: while keys grows, its strings can move, and a short string holds
    // its characters inside itself, so a view taken earlier could be left dangling.
    for (size_t i = 0; i < keys->size(); ++i) (*copies)[i].Key = (*keys)[i];
    // The closure shares ownership of both vectors, so the keys live as long as the writes that
    // refer to them.
    held_.push_back([this, keys, copies, done = std::move(done)]() mutable {
      // One failure per write: the callback expects as many statuses as there were writes.
      if (Unreachable) {
        return done(std::vector<base::Status>(
            copies->size(),
            base::Fail(base::ErrorCode::kUnavailable, "storage unavailable: test")));
      }
      done(inner_->Apply(*copies));
    });
  }
  // Key and member are both copied for the wait. As with DeleteAsync, the Unreachable flag is not
  // consulted.
  void IndexRemoveAsync(std::string_view key, std::string_view member,
                        Done<base::Status> done) override {
    held_.push_back([this, key = std::string(key), member = std::string(member),
                     done = std::move(done)]() mutable { done(inner_->IndexRemove(key, member)); });
  }

  // Answers the operations held so far (and those they start), in order.
  void AnswerAll() {
    // The test for empty runs again after each answer, so an operation that a callback starts is
    // answered too, after those already waiting.
    while (!held_.empty()) {
      auto next = std::move(held_.front());
      // Taken out of the queue before it runs, because running it may push further operations onto
      // held_.
      held_.erase(held_.begin());
      next();
    }
  }
  size_t Held() const { return held_.size(); }

  // Affects the asynchronous lookups, existence checks and batches above; the synchronous calls
  // inherited from ForwardingStore do not look at it.
  bool Unreachable = false;

 private:
  // Each closure owns its callback, and move_only_function accepts closures that cannot be copied.
  // There is no lock: queueing and answering are expected on the same thread.
  std::vector<std::move_only_function<void()>> held_;
};

TEST_F(ManagerTest, CheckTokenAsyncAnswersWhenTheStoreDoes) {
  cfg_->ActiveTimeout = 60;
  // Wraps store_ itself, so the fixture's helpers see what this Manager writes.
  auto held = std::make_shared<HeldAsyncStore>(store_);
  auto m = NewManager(held, cfg_, env_);
  // The synchronous Login is forwarded straight to the inner store and needs no AnswerAll.
  const std::string token = m->Login("1000").value_or("");
  const std::string idle = m->Login("2000").value_or("");
  std::vector<TokenCheck> got;
  auto collect = [&](TokenCheck c) { got.push_back(std::move(c)); };

  m->CheckTokenAsync(token, collect);
  m->CheckTokenAsync("never-issued", collect);
  EXPECT_TRUE(got.empty());  // nothing answered before the store
  held->AnswerAll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].Live());
  EXPECT_EQ(got[0].LoginID, "1000");
  EXPECT_EQ(got[1].State, TokenCheck::Outcome::kNotLogin);

  // An idle token is answered once its deletion is done.
  clock_->AdvanceSeconds(61);
  got.clear();
  m->CheckTokenAsync(idle, collect);
  held->AnswerAll();  // the read, then the deletion it starts
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].State, TokenCheck::Outcome::kNotLogin);
  EXPECT_FALSE(store_->Exists(tokenKey(idle)));

  // By now this token has been idle for 61 seconds as well. The failed read must be reported as a
  // store error, not turned into a token that is not logged in.
  held->Unreachable = true;
  got.clear();
  m->CheckTokenAsync(token, collect);
  held->AnswerAll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].State, TokenCheck::Outcome::kStoreError);
  ASSERT_TRUE(got[0].StoreError);
  EXPECT_EQ(got[0].StoreError->Text(), "storage unavailable: test");

  got.clear();
  m->CheckTokenAsync("", collect);  // no token: answered at once, no read
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(held->Held(), 0u);
}

TEST_F(ManagerTest, LoginAsyncFailsAndTakesBackAsLoginDoes) {
  const struct {
    const char* Name;
    std::function<void(FailingStore&, adapter::Storage&)> Arrange;
    std::string Id;
    const char* Error;
    std::vector<std::string> Left;
    // The usual failing login makes two batches, the writes and their undoing. A login refused
    // before it writes anything sets this to 0.
    size_t Applies = 2;
  } cases[] = {
      {"token write",
       [](FailingStore& f, adapter::Storage&) {
         // This error reaches the caller as it is, while the mapping and index failures below get
         // a prefix that says which step failed.
         f.FailOn(Op::kSet, "veltra:token:", base::Error("store down"));
       },
       "1000",
       "store down",
       {}},
      {"mapping write",
       [](FailingStore& f, adapter::Storage&) {
         f.FailOn(Op::kSet, "veltra:account:", base::Error("store down"));
       },
       "1000",
       "failed to save account mapping: store down",
       {}},
      {"index write",
       [](FailingStore& f, adapter::Storage&) {
         f.FailOn(Op::kIndexAdd, "veltra:tokens:", base::Error("store down"));
       },
       "1000",
       "failed to index token: store down",
       {"veltra:account:1000:default"}},
      {"disabled",
       [](FailingStore&, adapter::Storage& s) {
         // Seeded below the spy. The key belongs to the test and not to the login, so it must
         // still be there afterwards.
         ASSERT_TRUE(s.Set("veltra:disable:1000", adapter::Value("1"), Duration(0)));
       },
       "1000",
       "account is disabled",
       {"veltra:disable:1000"},
       0},
      {"not UTF-8",
       [](FailingStore&, adapter::Storage&) {},
       "\xc3(",
       "invalid login id: not valid UTF-8",
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto store = storage::memory::NewStorage(env_);
    auto spy = std::make_shared<FailingStore>(store);
    c.Arrange(*spy, *store);
    // Three layers: operations wait here, then pass the spy, which counts or fails them, and reach
    // the memory store last.
    auto held = std::make_shared<HeldAsyncStore>(spy);
    auto m = NewManager(held, cfg_, env_);
    std::optional<base::Result<std::string>> got;
    m->LoginAsync(c.Id, [&](base::Result<std::string> r) { got = std::move(r); });
    held->AnswerAll();
    // Two separate conditions: first that the callback ran at all, then that the result it got is
    // a failure.
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().Text(), c.Error);
    EXPECT_EQ(spy->Calls(Op::kApply), c.Applies);  // the batch, then what is taken back
    EXPECT_THAT(store->Keys("veltra:*").value(), ::testing::UnorderedElementsAreArray(c.Left));
  }
}

TEST_F(ManagerTest, LoginAsyncAnswersOnceTheStoreHasAnswered) {
  auto held = std::make_shared<HeldAsyncStore>(store_);
  auto m = NewManager(held, cfg_, env_);
  ASSERT_TRUE(m->CanLoginAsync());
  std::optional<base::Result<std::string>> got;
  m->LoginAsync("1000", "pc", [&](base::Result<std::string> r) { got = std::move(r); });
  EXPECT_FALSE(got);
  // Not even a partial login is visible while the first operation is still waiting.
  EXPECT_TRUE(store_->Keys("veltra:*").value().empty());
  held->AnswerAll();  // the disable key, then the batch
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(text(tokenKey(**got)), Record("1000", "pc", kT0, kT0));
  EXPECT_EQ(text("veltra:account:1000:pc"), **got);
  // The renewal memo knows the token: a check in the same second queues
  // no renewal.
  EXPECT_TRUE(m->CheckToken(**got).Live());
  // The check came through the synchronous path, yet it finds what the asynchronous login
  // remembered about this token.
  EXPECT_EQ(m->RenewalStats().Queued, 0u);

  // Without concurrent logins a login kicks out through the synchronous
  // contract: LoginAsync is Login then, answered before it returns.
  cfg_->IsConcurrent = false;
  EXPECT_FALSE(m->CanLoginAsync());
  // Cleared, so that the result checked next can only come from the second login.
  got.reset();
  m->LoginAsync("1000", "pc", [&](base::Result<std::string> r) { got = std::move(r); });
  ASSERT_TRUE(got && *got);
  // Nothing was queued: the whole login, kick-out included, went through the synchronous calls.
  EXPECT_EQ(held->Held(), 0u);
  EXPECT_EQ(text("veltra:account:1000:pc"), **got);
}

// The spy offers no asynchronous operations, so the callback runs inside the call. A caller must
// be ready for that, for instance by not holding a lock the callback needs.
TEST_F(ManagerTest, CheckTokenAsyncOnASynchronousStoreIsCheckToken) {
  const std::string token = mustLogin("1000");
  std::optional<TokenCheck> got;
  mgr().CheckTokenAsync(token, [&](TokenCheck c) { got = std::move(c); });
  ASSERT_TRUE(got);  // before the call returned
  EXPECT_TRUE(got->Live());
  EXPECT_EQ(got->LoginID, "1000");
}

// Login and Kickout must resolve the same form of argument to the same device. No device at all
// means "default", an empty text is a device of its own, and of several the first one counts.
TEST_F(ManagerTest, DeviceResolution) {
  const std::vector<std::string_view> several = {"pc", "mobile"};
  const std::vector<std::string_view> none;
  const struct {
    const char* Name;
    std::string_view Id;
    std::function<base::Result<std::string>(Manager&, std::string_view)> Login;
    std::function<base::Status(Manager&, std::string_view)> Kickout;
    std::string_view Device;
  } cases[] = {
      {"none", "u1", [](Manager& m, std::string_view id) { return m.Login(id); },
       [](Manager& m, std::string_view id) { return m.Kickout(id); }, "default"},
      {"empty span", "u2", [&](Manager& m, std::string_view id) { return m.Login(id, none); },
       [&](Manager& m, std::string_view id) { return m.Kickout(id, none); }, "default"},
      {"empty text", "u3", [](Manager& m, std::string_view id) { return m.Login(id, {""}); },
       [](Manager& m, std::string_view id) { return m.Kickout(id, {""}); }, ""},
      {"several", "u4", [&](Manager& m, std::string_view id) { return m.Login(id, several); },
       [](Manager& m, std::string_view id) {
         // Differs from the login's list after the first entry and still has to reach the token
         // logged in on "pc".
         return m.Kickout(id, {"pc", "tv"});
       },
       "pc"},
      {"empty login id", "", [](Manager& m, std::string_view id) { return m.Login(id); },
       [](Manager& m, std::string_view id) { return m.Kickout(id); }, "default"},
      // One device as a plain text: a literal, a std::string, an empty text;
      // `{}` stays "no device", not an empty one.
      {"literal", "u5", [](Manager& m, std::string_view id) { return m.Login(id, "phone"); },
       [](Manager& m, std::string_view id) { return m.Kickout(id, "phone"); }, "phone"},
      {"string", "u6",
       [](Manager& m, std::string_view id) { return m.Login(id, std::string("tv")); },
       [](Manager& m, std::string_view id) { return m.Kickout(id, std::string("tv")); }, "tv"},
      {"empty string_view", "u7",
       [](Manager& m, std::string_view id) { return m.Login(id, std::string_view()); },
       [](Manager& m, std::string_view id) { return m.Kickout(id, std::string_view()); }, ""},
      {"empty braces", "u8", [](Manager& m, std::string_view id) { return m.Login(id, {}); },
       [](Manager& m, std::string_view id) { return m.Kickout(id, {}); }, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto token = c.Login(mgr(), c.Id);
    ASSERT_TRUE(token) << token.error().Text();
    // Empty parts keep their colons: an empty device gives "veltra:account:u3:", an empty login id
    // "veltra:account::default".
    const std::string account = "veltra:account:" + std::string(c.Id) + ":" + std::string(c.Device);
    EXPECT_EQ(text(account), *token);
    EXPECT_EQ(text(tokenKey(*token)), Record(c.Id, c.Device, kT0, kT0));
    EXPECT_THAT(text("veltra:session:" + std::string(c.Id)).value_or(""),
                HasSubstr(R"("device":")" + std::string(c.Device) + R"(")"));
    // Had Kickout resolved another device, it would have found no mapping, reported success and
    // left the token live; the next line tells the two apart.
    ASSERT_TRUE(c.Kickout(mgr(), c.Id));
    EXPECT_FALSE(mgr().IsLogin(*token));
    EXPECT_EQ(text(account), *token);  // the mapping stays
  }
}

TEST_F(ManagerTest, ConcurrentAndExclusiveLogins) {
  // Both rounds share one Manager and store, and the setting is changed in between.
  for (bool concurrent : {true, false}) {
    SCOPED_TRACE(concurrent ? "concurrent" : "exclusive");
    cfg_->IsConcurrent = concurrent;
    const std::string first = mustLogin("1000");
    const std::string onOtherDevice = mustLogin("1000", {"pc"});
    const std::string second = mustLogin("1000");
    EXPECT_NE(first, second);
    // The third login is on the same device as the first. It ends the first token in the exclusive
    // round, while the one on "pc" stays live in both.
    EXPECT_EQ(mgr().IsLogin(first), concurrent);
    EXPECT_TRUE(mgr().IsLogin(onOtherDevice));
    EXPECT_EQ(text("veltra:account:1000:default"), second);

    // Kickout reaches only the token the mapping names.
    ASSERT_TRUE(mgr().Kickout("1000"));
    EXPECT_FALSE(mgr().IsLogin(second));
    // In the concurrent round the first token outlives the kick-out too: the second login had
    // overwritten the mapping that named it.
    EXPECT_EQ(mgr().IsLogin(first), concurrent);
    EXPECT_TRUE(mgr().IsLogin(onOtherDevice));
    // Leaves no live token for the next round. In the exclusive round the first token is already
    // gone, and its logout still succeeds.
    ASSERT_TRUE(mgr().LogoutByToken(first));
    ASSERT_TRUE(mgr().LogoutByToken(onOtherDevice));
  }
}

TEST_F(ManagerTest, DisabledAccountCannotLogIn) {
  // Exclusive, so that a refused login which had got as far as its kick-out would show by ending
  // the earlier token.
  cfg_->IsConcurrent = false;
  const std::string before = mustLogin("1000");
  ASSERT_TRUE(mgr().Disable("1000", Duration(0)));
  EXPECT_TRUE(mgr().IsDisable("1000"));
  EXPECT_FALSE(mgr().IsDisable("2000"));

  const size_t setsBefore = spy_->Calls(Op::kSet);
  auto refused = mgr().Login("1000");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "account is disabled");
  EXPECT_EQ(spy_->Calls(Op::kSet), setsBefore);  // nothing issued
  EXPECT_TRUE(mgr().IsLogin(before));            // nothing removed; checks ignore the flag

  ASSERT_TRUE(mgr().Untie("1000"));
  EXPECT_TRUE(mgr().Login("1000"));

  // A limited disable lapses; any value under the key counts.
  ASSERT_TRUE(mgr().Disable("2000", seconds(60)));
  // One second past the 60, because the store keeps an entry through its whole last second.
  clock_->AdvanceSeconds(61);
  EXPECT_FALSE(mgr().IsDisable("2000"));
  // Presence decides here, so a value that is not text is no fault, unlike under the token and
  // account keys.
  ASSERT_TRUE(store_->Set("veltra:disable:3000", adapter::Value::Other(7), Duration(0)));
  EXPECT_TRUE(mgr().IsDisable("3000"));
}

TEST_F(ManagerTest, ActivityTimeout) {
  cfg_->ActiveTimeout = 60;
  cfg_->AutoRenew = false;  // ActiveTime stays at the login instant
  for (const auto& [idle, live] : {std::pair{60, true}, std::pair{61, false}}) {
    SCOPED_TRACE(idle);
    clock_->SetSeconds(kT0);
    const std::string token = mustLogin("1000");
    clock_->AdvanceSeconds(idle);
    // For an idle token this call also does the deletion, so the CheckLogin below meets a token
    // that is already gone.
    EXPECT_EQ(mgr().IsLogin(token), live);
    EXPECT_EQ(store_->Exists(tokenKey(token)), live);  // an idle token is deleted
    auto st = mgr().CheckLogin(token);
    EXPECT_EQ(st.has_value(), live);
    if (!st) {
      EXPECT_EQ(st.error().Text(), "not login");
    }
  }
}

TEST_F(ManagerTest, CheckCostsOneLookupOrTwoWithActivityCheck) {
  cfg_->AutoRenew = false;
  const std::string token = mustLogin("1000");
  // A limit of 0 turns the activity check off just as -1 does. A positive one adds a Get, because
  // the activity time stands in the record.
  for (const auto& [activeTimeout, gets] : {std::pair{-1, 0}, std::pair{0, 0}, std::pair{60, 1}}) {
    SCOPED_TRACE(activeTimeout);
    cfg_->ActiveTimeout = activeTimeout;
    spy_->ResetCalls();
    EXPECT_TRUE(mgr().IsLogin(token));
    EXPECT_EQ(spy_->Calls(Op::kExists), 1u);
    EXPECT_EQ(spy_->Calls(Op::kGet), static_cast<size_t>(gets));
  }
  const size_t before = spy_->Calls();
  EXPECT_FALSE(mgr().IsLogin(""));
  EXPECT_EQ(mgr().CheckLogin("").error().Text(), "not login");
  EXPECT_EQ(spy_->Calls(), before);  // the empty token touches nothing
}

TEST_F(ManagerTest, RenewalMovesTokenExpiryActivityAndTheMappingThatNamesIt) {
  // Longer than each of the two pauses below but shorter than their sum: the second check passes
  // only because the first renewal moved the activity time.
  cfg_->ActiveTimeout = 5000;
  const std::string token = mustLogin("1000");
  clock_->AdvanceSeconds(3600);
  EXPECT_TRUE(mgr().IsLogin(token));
  mgr().WaitIdle();
  EXPECT_EQ(text(tokenKey(token)), Record("1000", "default", kT0, kT0 + 3600));
  EXPECT_EQ(ttl(tokenKey(token)), seconds(7201));
  // The mapping moves with the token it names.
  EXPECT_EQ(ttl("veltra:account:1000:default"), seconds(7201));

  // Past the login's Timeout the kick-out still reaches the token.
  clock_->AdvanceSeconds(3601);
  // 3600 + 3601 = 7201 seconds after the login, when token and mapping would both have lapsed
  // without the first renewal.
  EXPECT_TRUE(mgr().IsLogin(token));
  mgr().WaitIdle();
  EXPECT_EQ(text(tokenKey(token)), Record("1000", "default", kT0, kT0 + 7201));
  // The kick-out finds the token through the mapping, so this works only if the mapping was
  // renewed along with it.
  ASSERT_TRUE(mgr().Kickout("1000"));
  EXPECT_FALSE(mgr().IsLogin(token));
}

TEST_F(ManagerTest, RenewalLeavesAMappingANewerLoginRewrote) {
  const std::string first = mustLogin("1000");
  // Sets the two logins apart, so that the mapping's expiry shows which of them wrote it last.
  clock_->AdvanceSeconds(10);
  const std::string second = mustLogin("1000");  // the mapping names it now
  clock_->AdvanceSeconds(100);
  EXPECT_TRUE(mgr().IsLogin(first));
  mgr().WaitIdle();
  EXPECT_EQ(ttl(tokenKey(first)), seconds(7201));
  // 100 seconds after the second login the mapping has 7101 left. A renewal of the first token
  // that touched it would have put it back to 7201.
  EXPECT_EQ(ttl("veltra:account:1000:default"), seconds(7201 - 100));
  EXPECT_EQ(text("veltra:account:1000:default"), second);
}

TEST_F(ManagerTest, RenewalCarriesTheTagThrough) {
  // A hand-made record with only a login id and a tag. The renewal decodes it and writes it out in
  // full.
  ASSERT_TRUE(
      store_->Set(tokenKey("t"), adapter::Value(R"({"loginId":"1","tag":"<x>"})"), seconds(10)));
  EXPECT_TRUE(mgr().IsLogin("t"));
  mgr().WaitIdle();
  EXPECT_EQ(text(tokenKey("t")),
            R"({"loginId":"1","device":"","createTime":0,"activeTime":1700000000,)"
            R"("tag":"\u003cx\u003e"})");
}

TEST_F(ManagerTest, NoExpiryAndNoRenewalWithoutPositiveTimeout) {
  // Zero and a negative value mean the same: entries without expiry.
  for (int64_t timeout : {0, -5}) {
    SCOPED_TRACE(timeout);
    cfg_->Timeout = timeout;
    const std::string token = mustLogin("1000");
    EXPECT_EQ(ttl(tokenKey(token)), adapter::Storage::kNoExpiry);
    EXPECT_EQ(ttl("veltra:account:1000:default"), adapter::Storage::kNoExpiry);
    // 100 years are 3,153,600,000 seconds, more than a 32-bit int can hold; the LL suffix makes
    // the last multiplication 64-bit.
    clock_->AdvanceSeconds(100 * 365 * 86400LL);
    EXPECT_TRUE(mgr().IsLogin(token));
    mgr().WaitIdle();
    EXPECT_EQ(mgr().RenewalStats().Queued, 0u);  // no renewal started
    ASSERT_TRUE(mgr().LogoutByToken(token));
  }
}

TEST_F(ManagerTest, UndecodableRecord) {
  ASSERT_TRUE(store_->Set(tokenKey("bad"), adapter::Value("{not json"), seconds(100)));
  EXPECT_TRUE(mgr().IsLogin("bad"));
  mgr().WaitIdle();
  // The renewal moved the expiry and wrote no record.
  EXPECT_EQ(ttl(tokenKey("bad")), seconds(7201));
  EXPECT_EQ(text(tokenKey("bad")), "{not json");

  auto id = mgr().GetLoginID("bad");
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().Text(), StartsWith("invalid token data: "));
  // An ASSERT rather than an EXPECT, because the next line dereferences the cause.
  ASSERT_NE(id.error().Cause(), nullptr);
  EXPECT_EQ(id.error().Text(), "invalid token data: " + id.error().Cause()->Text());

  // A member of the wrong kind does not decode either; with the activity
  // check on, an unreadable record skips it and the token counts as live.
  ASSERT_TRUE(store_->Set(tokenKey("bad"), adapter::Value(R"({"loginId":5})"), seconds(100)));
  cfg_->ActiveTimeout = 1;
  EXPECT_TRUE(mgr().IsLogin("bad"));
  EXPECT_THAT(mgr().GetLoginID("bad").error().Text(), StartsWith("invalid token data: "));
}

TEST_F(ManagerTest, StoredRecordIsEscapedAndTheLoginIDComesBack) {
  const struct {
    std::string Id;
    std::string Stored;  // the loginId member as stored
    std::string Back;    // what GetLoginID gives
  } cases[] = {
      {"<a>&b", R"("loginId":"\u003ca\u003e\u0026b")", "<a>&b"},
      {"用户\"1\"", R"("loginId":"用户\"1\"")", "用户\"1\""},
      {"x\xEF\xBF\xBDy", "\"loginId\":\"x\xEF\xBF\xBDy\"", "x\xEF\xBF\xBDy"},  // U+FFFD itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored);
    const std::string token = mustLogin(c.Id);
    // Looks for the one member and not the whole text. The next line checks that decoding undoes
    // the escapes.
    EXPECT_THAT(text(tokenKey(token)).value_or(""), HasSubstr(c.Stored));
    EXPECT_EQ(mgr().GetLoginID(token), c.Back);
  }
}

TEST_F(ManagerTest, LoginIDsThatAreNotUtf8AreRefusedAndNothingIsWritten) {
  const std::string refused[] = {
      "\xff",         "\xfe",
      "x\xff\xfey",   "\x80",                      // a stray continuation byte
      "\xc0\xaf",     "\xe0\x80\xaf",              // overlong forms of "/"
      "\xed\xa0\x80", "\xf4\x90\x80\x80",          // a surrogate; above U+10FFFF
      "\xe4\xbd",     std::string("ok\0\xc3", 4),  // truncated sequences
  };
  for (const std::string& id : refused) {
    // The ids are not valid text, so the trace prints them in escaped form.
    SCOPED_TRACE(::testing::PrintToString(id));
    auto token = mgr().Login(id);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Text(), "invalid login id: not valid UTF-8");
  }
  // Checked once for the whole list and with the widest pattern, so a key written outside the
  // usual prefix would show as well.
  EXPECT_THAT(store_->Keys("*").value(), ::testing::IsEmpty());

  // Valid UTF-8 of every length goes through, NUL bytes and a 64 KiB id
  // included.
  std::string big;
  while (big.size() < 64 * 1024) big += "用户ab";
  // The piece appended to big is 8 bytes long, so 8192 of them make exactly 65536. The NUL id
  // needs its explicit length, or it would be an empty string. The third id holds U+FFFF and
  // U+10FFFF, the highest characters of three and of four bytes.
  for (const std::string& id : {std::string("\0", 1), std::string("\xc3\xa9\xf0\x9f\x98\x80"),
                                std::string("\xef\xbf\xbf\xf4\x8f\xbf\xbf"), big}) {
    const std::string token = mustLogin(id);
    EXPECT_EQ(mgr().GetLoginID(token), id);
  }
}

TEST_F(ManagerTest, RecordGoneOrEmpty) {
  // Two different answers: a missing key is "not login", while a key holding an empty value is
  // "token not found".
  EXPECT_EQ(mgr().GetLoginID("nope").error().Text(), "not login");
  ASSERT_TRUE(store_->Set(tokenKey("none"), adapter::Value(), seconds(100)));
  EXPECT_EQ(mgr().GetLoginID("none").error().Text(), "token not found");
}

TEST_F(ManagerTest, NonTextValueIsAFaultNamingTheKinds) {
  ASSERT_TRUE(store_->Set(tokenKey("tok"), adapter::Value::Other(42), Duration(0)));
  ASSERT_TRUE(store_->Set("veltra:account:1000:default", adapter::Value::Other(42), Duration(0)));
  // Otherwise the IsLogin below could start a renewal that meets the same value on a worker
  // thread, where this test cannot catch the fault.
  cfg_->AutoRenew = false;
  // The order of the rows matters: a setting changed by one of them stays changed for those after
  // it.
  const struct {
    const char* Name;
    std::function<void()> Call;
    const char* Want;
  } cases[] = {
      {"GetLoginID", [&] { mgr().GetLoginID("tok").IgnoreError(); },
       "unexpected value under token key: got int, want string"},
      {"Kickout", [&] { mgr().Kickout("1000").IgnoreError(); },
       "unexpected value under account key: got int, want string"},
      {"exclusive Login",
       [&] {
         cfg_->IsConcurrent = false;
         mgr().Login("1000").IgnoreError();
       },
       "unexpected value under account key: got int, want string"},
      {"activity check",
       [&] {
         cfg_->ActiveTimeout = 60;
         (void)mgr().IsLogin("tok");
       },
       "unexpected value under token key: got int, want string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // This fault is thrown rather than returned, so the IgnoreError calls above do not swallow it.
    try {
      c.Call();
      ADD_FAILURE() << "no fault";
    } catch (const base::Fault& f) {
      EXPECT_STREQ(f.what(), c.Want);
    }
  }
}

TEST_F(ManagerTest, NonTextValueFaultsInARenewalToo) {
  // The threadsafe style runs the test program anew for the child process instead of carrying on
  // from a plain fork, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fault arises on a worker, out of reach of any caller, and ends the process. Seeding is
  // part of the statement because the child has its own memory store, and WaitIdle keeps the child
  // alive until the renewal has run.
  EXPECT_DEATH(
      {
        ASSERT_TRUE(store_->Set(tokenKey("tok"), adapter::Value::Other(42), Duration(0)));
        mgr().IsLogin("tok");
        mgr().WaitIdle();
      },
      "unexpected value under token key: got int, want string");
}

TEST_F(ManagerTest, LogoutLeavesMappingAndSession) {
  const std::string token = mustLogin("1000");
  ASSERT_TRUE(mgr().LogoutByToken(token));
  EXPECT_FALSE(mgr().IsLogin(token));
  EXPECT_EQ(text("veltra:account:1000:default"), token);
  EXPECT_TRUE(text("veltra:session:1000"));
  // The mapping still names the ended token; kicking out a token that is gone counts as success.
  EXPECT_TRUE(mgr().Kickout("1000"));
  EXPECT_TRUE(mgr().LogoutByToken("never-issued"));
  EXPECT_TRUE(mgr().Kickout("never-logged-in"));

  // The empty token value names the bare prefix key.
  ASSERT_TRUE(store_->Set("veltra:token:", adapter::Value("x"), Duration(0)));
  // Unlike the checks, which answer an empty token without touching the store, a logout goes on
  // and deletes the key.
  ASSERT_TRUE(mgr().LogoutByToken(""));
  EXPECT_FALSE(store_->Exists("veltra:token:"));
}

TEST_F(ManagerTest, RenewalsForOneTokenCoalesce) {
  // Hold both workers inside a renewal, then check one token many times.
  mgr_ = NewManager(spy_, cfg_, env_, ManagerOptions{.RenewalThreads = 2});
  // mu guards arrived and open, which the worker threads and the test both use.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  // Runs inside the store call of a renewal and holds that worker until open is set. The third
  // renewal comes later, finds open already set and passes straight through.
  spy_->OnSetIfExists([&] {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  });
  const std::string a = mustLogin("a"), b = mustLogin("b"), c = mustLogin("c");
  clock_->AdvanceSeconds(1);  // past the second of the logins
  EXPECT_TRUE(mgr().IsLogin(a));
  EXPECT_TRUE(mgr().IsLogin(b));
  {
    // Bounded only so that a broken renewal fails the test instead of
    // hanging it.
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == 2; })) {
      // The workers must be let go, and the lock given up, before WaitIdle: the hook needs the
      // mutex to wake, and WaitIdle would otherwise wait for it without end.
      open = true;
      cv.notify_all();
      lock.unlock();
      mgr().WaitIdle();
      FAIL() << "renewals did not start";
    }
  }
  // Twenty checks of c, as GetLoginID asks for a renewal too. The first is queued behind the two
  // held workers and the other 19 join it.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(mgr().IsLogin(c));
    EXPECT_TRUE(mgr().GetLoginID(c));
  }
  {
    std::lock_guard lock(mu);
    // Changed under the mutex, so a worker between testing the flag and going to sleep cannot miss
    // the notification.
    open = true;
  }
  cv.notify_all();
  mgr().WaitIdle();
  EXPECT_EQ(spy_->Calls(Op::kSetIfExists), 3u);  // a, b and one for all checks of c
  const base::Executor::Stats stats = mgr().RenewalStats();
  EXPECT_EQ(stats.Queued, 3u);
  EXPECT_EQ(stats.Coalesced, 19u);
  EXPECT_EQ(stats.Full, 0u);
}

TEST_F(ManagerTest, NoSecondRenewalWithinTheSecondOfTheLast) {
  const std::string token = mustLogin("1000");
  clock_->AdvanceSeconds(10);
  EXPECT_TRUE(mgr().IsLogin(token));
  mgr().WaitIdle();
  ASSERT_EQ(spy_->Calls(Op::kSetIfExists), 1u);

  // Within the same second a renewal would write the same record and expiry.
  clock_->AdvanceNanos(999'999'999);
  EXPECT_TRUE(mgr().IsLogin(token));
  EXPECT_TRUE(mgr().GetLoginID(token));
  mgr().WaitIdle();
  EXPECT_EQ(spy_->Calls(Op::kSetIfExists), 1u);
  EXPECT_EQ(mgr().RenewalStats().Queued, 1u);

  // A changed Timeout, or the next second, renews again.
  cfg_->Timeout = 3600;
  EXPECT_TRUE(mgr().IsLogin(token));
  mgr().WaitIdle();
  EXPECT_EQ(spy_->Calls(Op::kSetIfExists), 2u);
  // The new expiry counts from the start of the second, T0 + 10, and is read 999,999,999
  // nanoseconds into it.
  EXPECT_EQ(ttl(tokenKey(token)), seconds(3601) - std::chrono::nanoseconds(999'999'999));
  // Completes the second. The clock now stands at T0 + 11, the activity time expected below.
  clock_->AdvanceNanos(1);
  EXPECT_TRUE(mgr().IsLogin(token));
  mgr().WaitIdle();
  EXPECT_EQ(spy_->Calls(Op::kSetIfExists), 3u);
  EXPECT_EQ(text(tokenKey(token)), Record("1000", "default", kT0, kT0 + 11));
}

TEST_F(ManagerTest, NoRenewalInTheSecondOfTheLogin) {
  const std::string token = mustLogin("1000");
  clock_->AdvanceNanos(999'999'999);
  EXPECT_TRUE(mgr().IsLogin(token));
  mgr().WaitIdle();
  EXPECT_EQ(mgr().RenewalStats().Queued, 0u);
  EXPECT_EQ(spy_->Calls(Op::kSetIfExists), 0u);
  // Still the login's own expiry, shorter by the time that has passed; a renewal was not even
  // queued.
  EXPECT_EQ(ttl(tokenKey(token)), seconds(7201) - std::chrono::nanoseconds(999'999'999));

  clock_->AdvanceNanos(1);
  EXPECT_TRUE(mgr().IsLogin(token));
  mgr().WaitIdle();
  EXPECT_EQ(mgr().RenewalStats().Queued, 1u);
  EXPECT_EQ(text(tokenKey(token)), Record("1000", "default", kT0, kT0 + 1));
  EXPECT_EQ(ttl(tokenKey(token)), seconds(7201));

  // Without automatic renewal nothing is remembered, so turning it on later
  // renews at the next check even within the second of the login.
  cfg_->AutoRenew = false;
  const std::string other = mustLogin("2000");
  cfg_->AutoRenew = true;
  EXPECT_TRUE(mgr().IsLogin(other));
  mgr().WaitIdle();
  // The count runs over the whole test: one renewal for the first token and one for this.
  EXPECT_EQ(mgr().RenewalStats().Queued, 2u);
}

TEST_F(ManagerTest, FullRenewalQueueDropsRenewals) {
  // One worker, held inside the renewal of a; one waiting place.
  mgr_ = NewManager(spy_, cfg_, env_, ManagerOptions{.RenewalThreads = 1, .MaxPendingRenewals = 1});
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, open = false;
  spy_->OnSetIfExists([&] {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  });
  const std::string a = mustLogin("a"), b = mustLogin("b"), c = mustLogin("c");
  clock_->AdvanceSeconds(1);  // past the second of the logins
  EXPECT_TRUE(mgr().IsLogin(a));
  {
    // The worker must have taken up a's renewal before b is checked. While still queued, a would
    // fill the single waiting place, and b would be dropped instead of c.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return arrived; });
  }
  clock_->AdvanceSeconds(9);
  EXPECT_TRUE(mgr().IsLogin(b));  // waits
  EXPECT_TRUE(mgr().IsLogin(c));  // dropped: still live, not renewed
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  mgr().WaitIdle();
  EXPECT_EQ(mgr().RenewalStats().Full, 1u);
  // The time is taken when the renewal is due for b, at 1 + 9 = 10 seconds after the logins.
  EXPECT_EQ(text(tokenKey(b)), Record("b", "default", kT0, kT0 + 10));
  EXPECT_EQ(text(tokenKey(c)), Record("c", "default", kT0, kT0));
  // The dropped renewal left c's expiry where the login had put it, 10 seconds less than a full
  // one.
  EXPECT_EQ(ttl(tokenKey(c)), seconds(7201 - 10));
  // A later check renews it.
  EXPECT_TRUE(mgr().IsLogin(c));
  mgr().WaitIdle();
  EXPECT_EQ(text(tokenKey(c)), Record("c", "default", kT0, kT0 + 10));
}

TEST_F(ManagerTest, DestroyingTheManagerStopsItsRenewals) {
  // The Manager holds the only reference to the store: a renewal that ran
  // after the members went would touch a destroyed store.
  auto m = NewManager(storage::memory::NewStorage(env_), cfg_, env_);
  std::vector<std::string> tokens;
  for (int i = 0; i < 200; ++i) tokens.push_back(*m->Login(std::to_string(i)));
  for (const auto& t : tokens) EXPECT_TRUE(m->IsLogin(t));
  m.reset();
}

TEST_F(ManagerTest, Construction) {
  // A missing store is refused at construction with a thrown fault, not at the first call.
  EXPECT_THROW(NewManager(nullptr, cfg_, env_), base::Fault);

  auto owned = NewManager(store_);
  ASSERT_NE(owned->GetConfig(), nullptr);
  // 30 days in seconds: without a config argument the Manager uses the defaults, not the fixture's
  // 7200.
  EXPECT_EQ(owned->GetConfig()->Timeout, 2592000);

  // Set before the first mgr(), because the lifetimes checked below belong to objects the Manager
  // holds.
  cfg_->Timeout = 0;
  Manager& m = mgr();
  // Compares pointers. Sharing the very object is what lets later changes to cfg_ take effect.
  EXPECT_EQ(m.GetConfig(), cfg_);  // the record itself
  EXPECT_EQ(m.GetStorage(), spy_);
  EXPECT_EQ(m.GetNonceManager()->GetStorage(), spy_);
  EXPECT_EQ(m.GetNonceManager()->GetTTL(), seconds(300));
  EXPECT_EQ(m.GetRefreshTokenManager()->GetStorage(), spy_);
  EXPECT_EQ(m.GetRefreshTokenManager()->GetRefreshTTL(), seconds(2592000));
  // Stays at 7200 although Timeout is 0 here: a zero does not become an access lifetime of
  // nothing.
  EXPECT_EQ(m.GetRefreshTokenManager()->GetAccessTTL(), seconds(7200));
  EXPECT_EQ(m.GetOAuth2Server()->GetStorage(), spy_);
  EXPECT_TRUE(m.GetOAuth2Server()->GetClients().empty());
  EXPECT_EQ(m.GetOAuth2Server()->GetCodeExpiration(), seconds(600));
  EXPECT_EQ(m.GetOAuth2Server()->GetTokenExpiration(), seconds(7200));

  // Fields are read at each call.
  cfg_->TokenStyle = config::kTokenStyleRandom32;
  EXPECT_EQ(mustLogin("1000").size(), 32u);
}

// Gives the same answer for any login id; the test below looks only at which object the Manager
// holds.
class Grants final : public AccessProvider {
 public:
  std::vector<std::string> GetPermissions(std::string_view) override { return {"read"}; }
  std::vector<std::string> GetRoles(std::string_view) override { return {"admin"}; }
};

TEST_F(ManagerTest, AccessProvider) {
  EXPECT_EQ(mgr().GetAccessProvider(), nullptr);
  auto grants = std::make_shared<Grants>();
  mgr().SetAccessProvider(grants);
  EXPECT_EQ(mgr().GetAccessProvider(), grants);
  // Passing null takes the provider away again, and the getter is back to its initial state.
  mgr().SetAccessProvider(nullptr);
  EXPECT_EQ(mgr().GetAccessProvider(), nullptr);
}

}  // namespace
}  // namespace veltra::core::manager
