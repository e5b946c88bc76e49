/*
 * Exercises the facade's free functions against real Managers over in-memory stores. The installed
 * Manager is process-wide state, so the fixture just builds one; the tests install it themselves
 * and the fixture's destructor uninstalls it. Results are checked through the facade, on the
 * Managers directly and by the keys left in the store. The last test swaps Managers while reader
 * threads are calling.
 */
#include "veltra/tavutil/tavutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "veltra/storage/memory/memory.h"

namespace veltra::tavutil {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;

class TavUtilTest : public testing::Test {
 protected:
  TavUtilTest() {
    cfg_ = core::config::DefaultConfig();
    cfg_->AutoRenew = false;
    storage_ = storage::memory::NewStorage();
    mgr_ = core::manager::NewManager(storage_, cfg_);
  }
  // The facade shares ownership and outlives the fixture; uninstalling keeps this test's Manager
  // out of the next test.
  ~TavUtilTest() override { SetManager(nullptr); }

  // Folds both outcomes into one string, the ID or the error text in angle brackets, so that a
  // single comparison covers either and shows the reason on a mismatch.
  std::string loginIdOf(const std::string& token) {
    auto id = GetLoginID(token);
    return id ? *id : "<" + id.error().Text() + ">";
  }

  std::shared_ptr<core::config::Config> cfg_;
  std::shared_ptr<core::adapter::Storage> storage_;
  std::shared_ptr<core::manager::Manager> mgr_;
};

TEST_F(TavUtilTest, FaultsWithoutManagerAndRecovers) {
  // The results are discarded because GetManager is expected to throw before there is one.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"GetManager", [] { GetManager(); }},
      {"Login", [] { Login("1000").IgnoreError(); }},
      {"Kickout", [] { Kickout(1000, "web").IgnoreError(); }},
      {"LogoutByToken", [] { LogoutByToken("t").IgnoreError(); }},
      {"IsLogin", [] { (void)IsLogin("t"); }},
      {"GetLoginID", [] { GetLoginID("t").IgnoreError(); }},
      {"GetTokens", [] { GetTokens(1000).IgnoreError(); }},
      {"LogoutAll", [] { LogoutAll(1000).IgnoreError(); }},
  };
  SetManager(nullptr);
  for (const auto& [name, call] : calls) {
    EXPECT_THAT(call, ThrowsMessage<base::Fault>(
                          StrEq("TavUtil not initialized, please call SetManager() first or use "
                                "builder.NewBuilder().Build()")))
        << name;
  }
  EXPECT_TRUE(storage_->Keys("*")->empty());

  // The fault released the read lock: installing and using work again.
  SetManager(mgr_);
  EXPECT_EQ(GetManager(), mgr_);
  EXPECT_FALSE(IsLogin("t"));

  // Uninstalling brings the fault back.
  SetManager(nullptr);
  EXPECT_THROW(IsLogin("t"), base::Fault);
}

TEST_F(TavUtilTest, LastSetManagerWins) {
  // It gets a store of its own, so that a token is known to one Manager only and shows which of
  // them served Login.
  auto other = core::manager::NewManager(storage::memory::NewStorage(), cfg_);
  SetManager(mgr_);
  SetManager(other);
  EXPECT_EQ(GetManager(), other);
  auto token = Login("u");
  ASSERT_TRUE(token);
  EXPECT_TRUE(other->IsLogin(*token));
  EXPECT_FALSE(mgr_->IsLogin(*token));
}

TEST_F(TavUtilTest, LoginIDOfEveryKindReachesTheManagerAsText) {
  SetManager(mgr_);
  struct Case {
    LoginID Id;
    const char* Want;
  } cases[] = {
      {1000, "1000"},
      {"1000", "1000"},
      {std::string("1000"), "1000"},
      {int64_t{1000}, "1000"},
      {int32_t{1000}, "1000"},  // every integer kind, not only 64-bit ones
      {static_cast<short>(1000), "1000"},
      {uint64_t{1000}, "1000"},
      {-42, "-42"},
      {INT64_MIN, "-9223372036854775808"},
      {UINT64_MAX, "18446744073709551615"},
      {LoginID(), ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto token = Login(c.Id);
    ASSERT_TRUE(token) << c.Want;
    EXPECT_TRUE(IsLogin(*token));
    EXPECT_EQ(loginIdOf(*token), c.Want);
    // The key joins account text and device: -42 gives veltra:account:-42:default, and the empty
    // ID leaves nothing between the colons, veltra:account::default.
    EXPECT_TRUE(storage_->Exists(std::string("veltra:account:") + c.Want + ":default")) << c.Want;
  }
}

TEST_F(TavUtilTest, LoginPassesDevicesOn) {
  SetManager(mgr_);
  // Without devices the template passes an empty span on, and the Manager falls back to "default".
  ASSERT_TRUE(Login("u"));
  ASSERT_TRUE(Login("u", "web"));
  ASSERT_TRUE(Login("u", std::string("app"), "ignored"));
  ASSERT_TRUE(Login("u", ""));
  const std::string_view devices[] = {"tv", "ignored"};
  // A span does not convert to string_view, so the constraint drops the template and the plain
  // overload is called.
  ASSERT_TRUE(Login("u", std::span<const std::string_view>(devices)));
  // The empty name is kept as a device, with a key that ends in a colon, and is not replaced by
  // "default".
  for (const char* device : {"default", "web", "app", "", "tv"}) {
    EXPECT_TRUE(storage_->Exists(std::string("veltra:account:u:") + device)) << device;
  }
  EXPECT_FALSE(storage_->Exists("veltra:account:u:ignored"));
}

TEST_F(TavUtilTest, KickoutRevokesTheTokenOfTheFirstDevice) {
  SetManager(mgr_);
  // One account on four devices. Each kickout below ends one login, and app, checked after each,
  // must survive them all.
  auto def = Login(1000);
  auto web = Login(1000, "web");
  auto app = Login(1000, "app");
  auto empty = Login(1000, "");
  ASSERT_TRUE(def && web && app && empty);

  ASSERT_TRUE(Kickout(1000, "web", "app"));  // the first device only
  EXPECT_FALSE(IsLogin(*web));
  EXPECT_TRUE(IsLogin(*app));
  EXPECT_TRUE(IsLogin(*def));

  ASSERT_TRUE(Kickout("1000"));  // no device: "default"
  EXPECT_FALSE(IsLogin(*def));
  EXPECT_TRUE(IsLogin(*app));

  ASSERT_TRUE(Kickout(1000, ""));  // an empty device name is a device name
  EXPECT_FALSE(IsLogin(*empty));
  EXPECT_TRUE(IsLogin(*app));

  EXPECT_TRUE(Kickout(2000));  // never logged in
}

TEST_F(TavUtilTest, LogoutByTokenAlwaysSucceeds) {
  SetManager(mgr_);
  auto token = Login("u");
  ASSERT_TRUE(token);
  EXPECT_TRUE(LogoutByToken("never-issued"));
  EXPECT_TRUE(LogoutByToken(""));
  EXPECT_TRUE(IsLogin(*token));
  EXPECT_TRUE(LogoutByToken(*token));
  EXPECT_FALSE(IsLogin(*token));
  EXPECT_EQ(loginIdOf(*token), "<not login>");
}

TEST_F(TavUtilTest, GetTokensAndLogoutAllReachEveryDevice) {
  SetManager(mgr_);
  auto web = Login(1000, "web");
  // Logged in by text where web used the integer; GetTokens(1000) must list both under one
  // account.
  auto app = Login("1000", "app");
  auto other = Login(2000);
  ASSERT_TRUE(web && app && other);
  auto listed = GetTokens(1000);
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<std::string> devices;
  for (const core::manager::AccountToken& t : *listed) devices.push_back(t.Info.Device);
  EXPECT_THAT(devices, testing::UnorderedElementsAre("web", "app"));

  auto ended = LogoutAll(1000);
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(*ended, 2u);
  EXPECT_FALSE(IsLogin(*web));
  EXPECT_FALSE(IsLogin(*app));
  EXPECT_TRUE(IsLogin(*other));
  EXPECT_TRUE(GetTokens(1000)->empty());
}

// Replacing the Manager while other threads use the facade: every call runs
// on a Manager it fetched whole (both share one store, so the token is live
// in either), and none sees a torn or missing reference.
TEST_F(TavUtilTest, ConcurrentSetManagerAndCalls) {
  auto other = core::manager::NewManager(storage_, cfg_);
  SetManager(mgr_);
  auto token = Login("u");
  ASSERT_TRUE(token);
  constexpr int kReaders = 4, kCalls = 2000;
  std::atomic<int> done{0};
  std::atomic<int64_t> live{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < kCalls; ++n) {
        // Relaxed order is enough, since the total is read after the joins, which make every
        // increment visible.
        if (IsLogin(*token)) live.fetch_add(1, std::memory_order_relaxed);
      }
      done.fetch_add(1);
    });
  }
  // Swaps until the last reader is done, so that replacements overlap the calls for the whole run.
  for (int i = 0; done.load() < kReaders; ++i) SetManager(i % 2 == 0 ? other : mgr_);
  for (auto& t : readers) t.join();
  // 4 readers with 2000 calls each must count 8000; a single call that misses the token lowers the
  // sum. A fault would end the process, as nothing in the thread catches it.
  EXPECT_EQ(live.load(), int64_t{kReaders} * kCalls);
}

}  // namespace
}  // namespace veltra::tavutil
