// The contract's defaults for stores that offer only the older operations.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltra/core/adapter/storage.h"
#include "veltra/core/adapter/testing/forwarding_store.h"
#include "veltra/core/manager/manager.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::core::adapter {
namespace {

using namespace std::chrono_literals;

// Forwards the older operations only, as a store written before the newer
// ones would.
class PlainStore final : public adapter::testing::BasicForwardingStore {
 public:
  PlainStore() : BasicForwardingStore(storage::memory::NewStorage()) {}

  // While set, every read fails as a store that cannot be reached does.
  bool Down = false;

  base::Result<Value> Get(std::string_view key) override {
    if (Down) return base::Fail(base::ErrorCode::kUnavailable, "storage unavailable: test");
    return inner_->Get(key);
  }
};

// The second call is the point: Get's failure for the deleted key has to be recognised as a
// missing key, giving a successful result that holds no value.
TEST(StorageDefaults, GetDeleteTakesTheValueOnce) {
  PlainStore store;
  ASSERT_TRUE(store.Set("k", Value("v"), 0ns));
  auto first = store.GetDelete("k");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  // Three layers are unwrapped here: the result, the optional, and the pointer to the text.
  EXPECT_EQ(*(*first)->Text(), "v");
  EXPECT_FALSE(store.Exists("k"));
  auto second = store.GetDelete("k");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->has_value());
}

TEST(StorageDefaults, ExpireIfHoldsOnlyOverTheExpectedText) {
  PlainStore store;
  ASSERT_TRUE(store.Set("k", Value("mine"), 0ns));
  auto other = store.ExpireIfHolds("k", "theirs", 100s);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_FALSE(*other);
  // Still permanent, which shows that the mismatch returned before Expire could apply the 100
  // seconds.
  EXPECT_EQ(*store.TTL("k"), Storage::kNoExpiry);

  auto mine = store.ExpireIfHolds("k", "mine", 100s);
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_TRUE(*mine);
  // Compared with zero because some of the 100 seconds may have passed or been rounded. A
  // permanent entry would fail this check, as kNoExpiry is -1.
  EXPECT_GT(*store.TTL("k"), 0ns);

  // A missing key must be a plain "no", not an error.
  auto missing = store.ExpireIfHolds("gone", "mine", 100s);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(*missing);
}

TEST(StorageDefaults, IndexesAreRefusedClearly) {
  PlainStore store;
  auto st = store.IndexAdd("i", "m", 0ns);
  ASSERT_FALSE(st);
  // The full text matters, since IsNotSupported recognises a refusal by its ending.
  EXPECT_EQ(st.error().Text(), "IndexAdd not supported by this store");
}

// A Manager over such a store logs in, checks and logs out; only the
// account's token list is refused.
TEST(StorageDefaults, ManagerWorksOverAStoreWithoutIndexes) {
  auto manager = manager::NewManager(std::make_shared<PlainStore>());
  auto token = manager->Login("1000");
  // Stops the test on failure, because the token is dereferenced from here on.
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_TRUE(manager->IsLogin(*token));
  auto id = manager->GetLoginID(*token);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "1000");
  auto listed = manager->GetTokens("1000");
  ASSERT_FALSE(listed);
  // The refusal has to come through the Manager with its ending intact, so that a caller can tell
  // an unsupported operation from a broken store.
  EXPECT_TRUE(IsNotSupported(listed.error())) << listed.error().Text();
  // Logout must succeed and take effect although listing the tokens was refused.
  ASSERT_TRUE(manager->LogoutByToken(*token));
  EXPECT_FALSE(manager->IsLogin(*token));
}

// The defaults built on Get tell "missing" (an error of kind kNotFound) from
// "could not answer" (any other): an outage is passed on, never taken for a
// missing key, and a Manager over such a store reports a store error instead
// of "not logged in".
TEST(StorageDefaults, AnOutageIsNeverTakenForAMissingKey) {
  auto store = std::make_shared<PlainStore>();
  ASSERT_TRUE(store->Set("k", Value("v"), 0ns));
  auto missing = store->Lookup("gone");
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(missing->has_value());

  store->Down = true;
  struct Case {
    std::string_view Name;
    base::Status Got;
  };
  auto status = [](auto r) { return r ? base::Ok() : base::Status(base::Fail(r.error())); };
  const Case cases[] = {
      {"Lookup", status(store->Lookup("k"))},
      {"Lookup of a missing key", status(store->Lookup("gone"))},
      {"GetDelete", status(store->GetDelete("k"))},
      {"ExpireIfHolds", status(store->ExpireIfHolds("k", "v", 100s))},
      {"SetIfExists", status(store->SetIfExists("k", Value("w"), 0ns))},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.Got) << c.Name;
    EXPECT_EQ(c.Got.error().Code(), base::ErrorCode::kUnavailable) << c.Name;
    EXPECT_EQ(c.Got.error().Text(), "storage unavailable: test") << c.Name;
  }
  store->Down = false;
  EXPECT_TRUE(store->Exists("k")) << "GetDelete must not have removed the key";
  EXPECT_EQ(*store->Get("k")->Text(), "v") << "SetIfExists must not have written";

  auto manager = manager::NewManager(store);
  auto token = manager->Login("1000");
  ASSERT_TRUE(token) << token.error().Text();
  store->Down = true;
  const manager::TokenCheck check = manager->CheckToken(*token);
  EXPECT_EQ(check.State, manager::TokenCheck::Outcome::kStoreError);
  ASSERT_TRUE(check.StoreError.has_value());
  EXPECT_EQ(check.StoreError->Code(), base::ErrorCode::kUnavailable);
  store->Down = false;
  EXPECT_TRUE(manager->IsLogin(*token));
}

}  // namespace
}  // namespace veltra::core::adapter
