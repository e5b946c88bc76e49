/*
 * Checks a store's basic operations by writing through one and reading the outcome back through
 * others. GoogleTest builds the fixture anew for each test and SetUp fills store_ from the
 * parameter's factory, so nothing carries over between tests as long as the factory gives an empty
 * store. ContractStores makes that parameter and also ties in the index tests at link time. Lives
 * are checked against bounds on the reported TTL, so no test here waits for an entry to expire.
 */
#include "veltra/core/adapter/testing/storage_contract.h"

#include <gmock/gmock.h>

#include <any>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra::core::adapter::testing {

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it the
// struct would show up as raw bytes.
void PrintTo(const ContractStore& store, std::ostream* os) { *os << store.Name; }

// A null store is a fatal failure here, and GoogleTest then skips the test body, which
// dereferences store_ without a check.
void StorageContract::SetUp() {
  store_ = GetParam().Make();
  ASSERT_NE(store_, nullptr);
}

// Defined beside the index tests; calling it links them in too.
void LinkIndexContract();

::testing::internal::ParamGenerator<ContractStore> ContractStores(std::string name,
                                                                  StorageFactory factory) {
  // TEST_P registers its tests from static initializers, and a linker takes an object file out of
  // a static library only when some symbol in it is needed. Without this call the index tests
  // could drop out of the program with no error.
  LinkIndexContract();
  return ::testing::Values(ContractStore{std::move(name), std::move(factory)});
}

namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// PrintToString quotes the text and escapes unprintable bytes, so a binary key or a trailing blank
// stays visible in a failure message.
std::string Printable(std::string_view s) { return ::testing::PrintToString(std::string(s)); }

// The text held under `key`, or a description of why there is none.
std::string TextUnder(Storage& store, std::string_view key) {
  // All outcomes are folded into one string, so a single EXPECT_EQ covers them and its failure
  // message tells why there was no text.
  auto got = store.Get(key);
  if (!got) return "<error: " + got.error().Text() + ">";
  if (!got->IsText()) return "<not text: " + got->KindName() + ">";
  return *got->Text();
}

// Expects the entry under `key` to expire, at most `d` plus one second from
// now (stores round expiries up to their resolution).
void ExpectExpiresWithin(Storage& store, std::string_view key, Duration d) {
  auto ttl = store.TTL(key);
  // A failed ASSERT returns from this helper only; the calling test runs on, already marked as
  // failed.
  ASSERT_TRUE(ttl) << ttl.error().Text();
  EXPECT_GT(*ttl, 0ns);
  // The extra second leaves room for rounding up: a life of 50s may be reported as 51s at most.
  EXPECT_LE(*ttl, d + 1s);
}

void ExpectPermanent(Storage& store, std::string_view key) {
  auto ttl = store.TTL(key);
  ASSERT_TRUE(ttl) << ttl.error().Text();
  EXPECT_EQ(*ttl, Storage::kNoExpiry);
}

TEST_P(StorageContract, TextPassesThroughUnchanged) {
  // Several keys are near misses of each other ("plain", "Plain", "plain "; "nul" with and without
  // a tail), so a store that folds case, trims or stops at a NUL byte mixes them up. The literals
  // with NUL bytes need their explicit lengths (3+1+3 = 7 and 3+1+5+1 = 10), or the string would
  // end at the first NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "value"},
      {"", "under the empty key"},
      {"empty value", ""},
      {std::string("nul\0key", 7), std::string("nul\0value\0", 10)},
      {"nul", "not the key with the NUL byte"},
      {"\xff\xfe binary", "\x80\x81\xc3\x28 not utf-8"},
      {"utf-8 \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "\xe2\x9c\x93 \xf0\x9f\x94\x91"},
      {"Plain", "keys are case-sensitive"},
      {"plain ", "a trailing blank is part of the key"},
      {"long", std::string(1 << 16, 'x') + "end"},
  };
  // Everything is written before anything is read, so two keys that collapse into one show up as
  // an overwritten value.
  std::vector<std::string> keys;
  for (const auto& [key, value] : cases) {
    ASSERT_TRUE(store_->Set(key, Value(value), 0ns)) << Printable(key);
    keys.push_back(key);
  }
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(Printable(key));
    EXPECT_EQ(TextUnder(*store_, key), value);
    EXPECT_TRUE(store_->Exists(key));
  }
  auto all = store_->Keys("*");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_THAT(*all, UnorderedElementsAreArray(keys));
}

TEST_P(StorageContract, MissingKeyIsAbsentEverywhere) {
  ASSERT_TRUE(store_->Set("present", Value("v"), 0ns));
  // The last three differ from the stored "present" by a missing letter, an added blank and the
  // case.
  for (std::string key : {"missing", "", "with blank", "presen", "present ", "PRESENT"}) {
    SCOPED_TRACE(Printable(key));
    // A missing key is the definite answer "gone": of kind kNotFound
    // everywhere, which is what callers decide by.
    auto got = store_->Get(key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code(), base::ErrorCode::kNotFound) << got.error().Text();
    EXPECT_TRUE(IsMissingKey(got.error()));
    EXPECT_FALSE(store_->Exists(key));
    // Deleting what is not there succeeds, unlike Get, Expire and TTL, which report kNotFound.
    EXPECT_TRUE(store_->Delete(key));

    // Zero asks for a permanent entry, which a store may handle on a path of its own; that path
    // must report a missing key too.
    for (Duration d : {Duration(100s), Duration(0ns)}) {
      auto st = store_->Expire(key, d);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "key not found: " + key);
      EXPECT_EQ(st.error().Code(), base::ErrorCode::kNotFound);
    }
    auto ttl = store_->TTL(key);
    ASSERT_FALSE(ttl);
    EXPECT_EQ(ttl.error().Text(), "key not found: " + key);
    EXPECT_EQ(ttl.error().Code(), base::ErrorCode::kNotFound);
    auto found = store_->Lookup(key);  // missing is none, not a failure
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_FALSE(found->has_value());

    // Nothing of the above created the key.
    EXPECT_FALSE(store_->Exists(key));
  }
  // One stored key against six missing ones: a key created by any of the calls above would appear
  // here.
  auto all = store_->Keys("*");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_THAT(*all, UnorderedElementsAre("present"));
  EXPECT_EQ(TextUnder(*store_, "present"), "v");
  auto found = store_->Lookup("present");
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  ASSERT_NE((*found)->Text(), nullptr);
  EXPECT_EQ(*(*found)->Text(), "v");
}

TEST_P(StorageContract, DeleteRemovesOnlyItsKey) {
  ASSERT_TRUE(store_->Set("a", Value("1"), 0ns));
  ASSERT_TRUE(store_->Set("b", Value("2"), 100s));
  ASSERT_TRUE(store_->Delete("a"));
  EXPECT_FALSE(store_->Exists("a"));
  EXPECT_FALSE(store_->Get("a"));
  EXPECT_TRUE(store_->Delete("a"));  // again: still no error
  ASSERT_TRUE(store_->Delete("b"));
  EXPECT_FALSE(store_->Exists("b"));
  ASSERT_TRUE(store_->Set("c", Value("3"), 0ns));
  // Deleting a missing key while another entry exists must leave that entry alone.
  ASSERT_TRUE(store_->Delete("a"));
  EXPECT_EQ(TextUnder(*store_, "c"), "3");
}

TEST_P(StorageContract, SetReplacesValueAndExpiryTogether) {
  ASSERT_TRUE(store_->Set("k", Value("first"), 100s));
  // The new entry must not inherit the 100s of the old one.
  ASSERT_TRUE(store_->Set("k", Value("second"), 0ns));
  EXPECT_EQ(TextUnder(*store_, "k"), "second");
  ExpectPermanent(*store_, "k");

  ASSERT_TRUE(store_->Set("k", Value("third"), 50s));
  EXPECT_EQ(TextUnder(*store_, "k"), "third");
  // The bound is 51s, so a leftover of the first 100s would fail it.
  ExpectExpiresWithin(*store_, "k", 50s);

  auto all = store_->Keys("*");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_THAT(*all, UnorderedElementsAre("k"));
}

TEST_P(StorageContract, NonPositiveDurationMeansPermanent) {
  // Duration::min() is the extreme: negating it, or adding it to a time before the sign is
  // checked, can overflow.
  for (Duration d : {Duration(0ns), Duration(-1ns), Duration(-1h), Duration::min()}) {
    SCOPED_TRACE(d.count());
    ASSERT_TRUE(store_->Set("set", Value("v"), d));
    EXPECT_EQ(TextUnder(*store_, "set"), "v");
    ExpectPermanent(*store_, "set");

    // Expire with the same duration makes an expiring entry permanent.
    ASSERT_TRUE(store_->Set("expire", Value("w"), 100s));
    ASSERT_TRUE(store_->Expire("expire", d));
    EXPECT_EQ(TextUnder(*store_, "expire"), "w");
    ExpectPermanent(*store_, "expire");
  }
}

TEST_P(StorageContract, PositiveDurationExpiresWithinItsSecond) {
  // The last is 10000 days, some 27 years or 8.64e11 milliseconds, which does not fit a 32-bit
  // count of milliseconds.
  for (Duration d : {Duration(10s), Duration(100s), Duration(24h), Duration(24h * 10000)}) {
    SCOPED_TRACE(d.count());
    ASSERT_TRUE(store_->Set("set", Value("v"), d));
    EXPECT_TRUE(store_->Exists("set"));
    ExpectExpiresWithin(*store_, "set", d);

    // Expire on a permanent entry makes it expire and keeps its value.
    ASSERT_TRUE(store_->Set("expire", Value("w"), 0ns));
    ASSERT_TRUE(store_->Expire("expire", d));
    EXPECT_EQ(TextUnder(*store_, "expire"), "w");
    ExpectExpiresWithin(*store_, "expire", d);
  }
}

TEST_P(StorageContract, SetIfExistsWritesOnlyOverALiveEntry) {
  // A missing key is a successful answer of false, not an error, and the value is not written.
  auto missing = store_->SetIfExists("k", Value("v"), 0ns);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(store_->Exists("k"));

  ASSERT_TRUE(store_->Set("k", Value("old"), 0ns));
  auto present = store_->SetIfExists("k", Value("new"), 100s);
  ASSERT_TRUE(present) << present.error().Text();
  EXPECT_TRUE(*present);
  EXPECT_EQ(TextUnder(*store_, "k"), "new");
  ExpectExpiresWithin(*store_, "k", 100s);

  // The expiry is replaced along with the value, so 0ns lifts the 100s set just before.
  auto again = store_->SetIfExists("k", Value("newer"), 0ns);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(*again);
  EXPECT_EQ(TextUnder(*store_, "k"), "newer");
  ExpectPermanent(*store_, "k");

  ASSERT_TRUE(store_->Delete("k"));
  // A deleted key counts as missing, so a late writer cannot bring it back.
  auto deleted = store_->SetIfExists("k", Value("revived"), 0ns);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_FALSE(*deleted);
  EXPECT_FALSE(store_->Exists("k"));
}

TEST_P(StorageContract, ApplyWritesInOrderAndAnswersEachWrite) {
  ASSERT_TRUE(store_->Set("gone", Value("x"), 0ns));
  // "a" is set twice with different values and lives. Only if the writes run in order does it end
  // as "3" and permanent; reversed, it would be "1" with 100s.
  Write writes[] = {
      {.Op = Write::Kind::kSet, .Key = "a", .Payload = Value("1"), .Expiration = 100s},
      {.Op = Write::Kind::kSet, .Key = "b", .Payload = Value("2"), .Expiration = 0ns},
      {.Op = Write::Kind::kDelete, .Key = "gone", .Payload = {}, .Expiration = {}},
      {.Op = Write::Kind::kDelete, .Key = "never-there", .Payload = {}, .Expiration = {}},
      {.Op = Write::Kind::kSet, .Key = "a", .Payload = Value("3"), .Expiration = 0ns},
  };
  const std::vector<base::Status> results = store_->Apply(writes);
  // One status per write, including the delete of a key that never existed, which succeeds.
  ASSERT_EQ(results.size(), std::size(writes));
  for (const base::Status& st : results) EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(TextUnder(*store_, "a"), "3");  // the later write of "a" wins
  ExpectPermanent(*store_, "a");
  EXPECT_EQ(TextUnder(*store_, "b"), "2");
  EXPECT_FALSE(store_->Exists("gone"));
  EXPECT_TRUE(store_->Apply({}).empty());
}

TEST_P(StorageContract, KeysMatchesGlobPatterns) {
  // "user:2" gets an expiry so that listing covers expiring entries as well as permanent ones.
  for (std::string key : {"user:1", "user:2", "user:10", "admin:1", "u*er", "ab", ""}) {
    ASSERT_TRUE(store_->Set(key, Value("v"), key == "user:2" ? Duration(100s) : Duration(0ns)));
  }
  // Patterns match the whole key: "user:?" and "user:[^1]" take exactly one character after the
  // colon, so "user:10" is in neither, while "user:[0-1]*" takes it through the star. A backslash
  // makes the star literal, "*" matches the empty key too, and case counts.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"*", {"user:1", "user:2", "user:10", "admin:1", "u*er", "ab", ""}},
      {"user:*", {"user:1", "user:2", "user:10"}},
      {"user:?", {"user:1", "user:2"}},
      {"user:[12]", {"user:1", "user:2"}},
      {"user:[^1]", {"user:2"}},
      {"user:[0-1]*", {"user:1", "user:10"}},
      {"*:1", {"user:1", "admin:1"}},
      {"u\\*er", {"u*er"}},
      {"a?", {"ab"}},
      {"ab", {"ab"}},
      {"AB", {}},
      {"none*", {}},
  };
  for (const auto& [pattern, want] : cases) {
    SCOPED_TRACE(pattern);
    auto got = store_->Keys(pattern);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_THAT(*got, UnorderedElementsAreArray(want));
  }
}

TEST_P(StorageContract, ClearRemovesEverything) {
  ASSERT_TRUE(store_->Set("permanent", Value("1"), 0ns));
  ASSERT_TRUE(store_->Set("expiring", Value("2"), 100s));
  ASSERT_TRUE(store_->Set("", Value("3"), 0ns));
  ASSERT_TRUE(store_->Clear());
  for (std::string key : {"permanent", "expiring", ""}) {
    SCOPED_TRACE(Printable(key));
    EXPECT_FALSE(store_->Exists(key));
    EXPECT_FALSE(store_->Get(key));
  }
  auto all = store_->Keys("*");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_THAT(*all, IsEmpty());
  ASSERT_TRUE(store_->Clear());  // clearing an empty store is fine too

  // The store stays usable.
  ASSERT_TRUE(store_->Set("after", Value("4"), 0ns));
  EXPECT_EQ(TextUnder(*store_, "after"), "4");
}

// A type of the test's own, so a store cannot have special handling for it.
struct Opaque {
  int N;
};

TEST_P(StorageContract, NonTextValueRoundTripsOrIsRefused) {
  // Both outcomes are allowed: the object is kept exactly, or it is refused with a readable error
  // and leaves nothing under the key. What fails is accepting it and giving back something else.
  auto st = store_->Set("object", Value::Other(std::any(Opaque{42})), 0ns);
  if (!st) {
    EXPECT_FALSE(st.error().Text().empty());
    EXPECT_FALSE(store_->Exists("object"));
    return;
  }
  auto got = store_->Get("object");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_NE(got->Other(), nullptr) << got->KindName();
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a changed
  // type ends as a test failure.
  const Opaque* o = std::any_cast<Opaque>(got->Other());
  ASSERT_NE(o, nullptr) << got->KindName();
  EXPECT_EQ(o->N, 42);
}

}  // namespace
}  // namespace veltra::core::adapter::testing
