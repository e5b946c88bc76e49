/*
 * Checks that a session's stored JSON text follows its state in memory, using a store kept in a
 * map and a clock moved by hand. The fixture gives each test a new store and clock, and the tests
 * compare whole stored texts, so a missing member, a wrong order or a wrong escape shows up.
 * Failures are brought about in two ways: the store is told to refuse writes, or a value without a
 * JSON form is put in. Both must leave the change in memory and the stored text untouched. A last
 * test runs several threads on one session and reads the order of saves from the recorded texts.
 */
#include "veltra/core/session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "veltra/platform/clock/clock.h"

namespace veltra::core::session {
namespace {

using adapter::Duration;
using ::testing::StartsWith;

// A map-backed store that records every write and can be told to fail them.
class FakeStorage : public adapter::Storage {
 public:
  // A value with the expiration last given for it. The expiration is only recorded: no time runs
  // here, so an entry stays until it is deleted, replaced or cleared.
  struct Entry {
    adapter::Value Value;
    Duration Expiration;
  };

  base::Status Clear() override {
    std::lock_guard lock(mu_);
    entries_.clear();
    return base::Ok();
  }
  base::Status Delete(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
    return base::Ok();
  }
  bool Exists(std::string_view key) override {
    std::lock_guard lock(mu_);
    return entries_.contains(key);
  }
  base::Status Expire(std::string_view key, Duration expiration) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return base::Fail(core::adapter::KeyNotFound(key));
    it->second.Expiration = expiration;
    return base::Ok();
  }
  base::Result<adapter::Value> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return base::Fail(core::adapter::KeyNotFound(key));
    return it->second.Value;
  }
  base::Result<std::vector<std::string>> Keys(std::string_view) override {
    return base::Fail("not supported");
  }
  // The counter goes up before mu_ is taken. Inside the lock, mu_ itself would make the callers
  // take turns and an overlap could not be seen.
  base::Status Set(std::string_view key, adapter::Value value, Duration expiration) override {
    // Saves of one session must never overlap.
    EXPECT_EQ(inSet_.fetch_add(1), 0) << "overlapping saves";
    std::lock_guard lock(mu_);
    // Counts refused writes too, whereas texts_ receives only texts that were stored.
    ++sets_;
    Status result = base::Ok();
    if (failWith_) {
      result = base::Fail(*failWith_);
    } else {
      // The text has to be copied before the next statement moves `value` into the map.
      if (const std::string* t = value.Text()) texts_.push_back(*t);
      entries_.insert_or_assign(std::string(key), Entry{std::move(value), expiration});
    }
    inSet_.fetch_sub(1);
    return result;
  }
  base::Result<Duration> TTL(std::string_view) override { return base::Fail("not supported"); }

  // The text under `key`, or "<missing>".
  std::string Text(std::string_view key) {
    // The placeholders are no session JSON, so a comparison with an expected text fails with a
    // readable message when the key is absent.
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return "<missing>";
    const std::string* t = it->second.Value.Text();
    return t != nullptr ? *t : "<not text>";
  }
  Duration Expiration(std::string_view key) {
    std::lock_guard lock(mu_);
    // at() throws for an absent key, so a test asks only after a save that succeeded.
    return entries_.at(std::string(key)).Expiration;
  }
  int Sets() {
    std::lock_guard lock(mu_);
    return sets_;
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // The error applies to each later Set until another call replaces it; std::nullopt lets writes
  // through again. Entries already stored stay as they are.
  void FailWith(std::optional<base::Error> e) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(e);
  }

 private:
  using Status = base::Status;
  // Guards the members below except inSet_, which is atomic because Set changes it before taking
  // this lock.
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::string> texts_;
  int sets_ = 0;
  std::optional<base::Error> failWith_;
  std::atomic<int> inSet_{0};
};

constexpr int64_t kNow = 1700000000;

class SessionTest : public ::testing::Test {
 protected:
  // Sessions made within one test share store_, so two with the same ID write under the same key,
  // the later save replacing the earlier text.
  std::shared_ptr<Session> make(std::string id) {
    return NewSession(std::move(id), store_, "veltra:", env_);
  }

  // One nanosecond short of the next second: rounding would give a creation time of 1700000001,
  // and only dropping the fraction gives kNow.
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>(kNow * 1'000'000'000 + 999'999'999);
  // Declared after clock_, which it copies. The second member can be null because Session reads
  // nothing but the clock from its Env.
  platform::env::Env env_{clock_, nullptr};
  std::shared_ptr<FakeStorage> store_ = std::make_shared<FakeStorage>();
};

// Matches none of the types WriteAny tries, so it reaches the error branch.
struct NotJson {};

TEST_F(SessionTest, NewSessionWritesNothing) {
  auto s = make("1000");
  EXPECT_EQ(s->ID(), "1000");
  EXPECT_EQ(s->CreateTime(), kNow);  // whole seconds, fraction dropped
  EXPECT_EQ(s->Size(), 0u);
  EXPECT_EQ(store_->Sets(), 0);
  // Encode works without an earlier save and shows the empty data object.
  EXPECT_EQ(s->Encode().value(), R"({"id":"1000","createTime":1700000000,"data":{}})");
}

// The three entries a login writes, then their removal, each saved in full.
TEST_F(SessionTest, EachChangeStoresTheWholeRecord) {
  auto s = make("1000");
  struct Step {
    const char* Key;
    std::optional<Value> Input;  // nullopt: Delete
    size_t Size;
    const char* Data;
  };
  // The steps set loginId first, yet device comes before it in the expected text, since members
  // follow the byte order of the keys and not the order of insertion. The last step leaves an
  // empty object under the key: removing the last entry does not remove the record.
  const Step steps[] = {
      {"loginId", Value(std::string("1000")), 1, R"({"loginId":"1000"})"},
      {"device", Value(std::string("default")), 2, R"({"device":"default","loginId":"1000"})"},
      {"loginTime", Value(int64_t{kNow}), 3,
       R"({"device":"default","loginId":"1000","loginTime":1700000000})"},
      {"device", std::nullopt, 2, R"({"loginId":"1000","loginTime":1700000000})"},
      {"loginTime", std::nullopt, 1, R"({"loginId":"1000"})"},
      {"loginId", std::nullopt, 0, R"({})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Key);
    // Without moving the clock, a creation time read anew at each save would go unnoticed.
    clock_->AdvanceSeconds(5);  // the creation time stays as it was
    auto st = step.Input ? s->Set(step.Key, *step.Input) : s->Delete(step.Key);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(s->Size(), step.Size);
    EXPECT_EQ(store_->Text("veltra:session:1000"),
              std::string(R"({"id":"1000","createTime":1700000000,"data":)") + step.Data + "}");
    EXPECT_EQ(store_->Expiration("veltra:session:1000"), Duration(0));
  }
}

// A login's three entries set at once: one save, whose text is the one the
// third of three Sets in a row leaves.
TEST_F(SessionTest, SetAllSavesOnceTheTextOfSetsInARow) {
  auto one = make("1000");
  ASSERT_TRUE(one->Set("loginId", std::string("1000")).has_value());
  ASSERT_TRUE(one->Set("device", std::string("default")).has_value());
  ASSERT_TRUE(one->Set("loginTime", int64_t{kNow}).has_value());
  // The text and the count are taken before `all` saves, because that session has the same ID and
  // overwrites the same key. The clock stands still, so both sessions have the same creation time
  // and their texts can be compared whole.
  const std::string byThree = store_->Text("veltra:session:1000");
  const int sets = store_->Sets();

  auto all = make("1000");
  std::pair<std::string, Value> entries[] = {
      {"loginId", std::string("1000")}, {"device", std::string("default")}, {"loginTime", kNow}};
  ASSERT_TRUE(all->SetAll(entries).has_value());
  EXPECT_EQ(store_->Sets(), sets + 1);
  EXPECT_EQ(all->Size(), 3u);
  EXPECT_EQ(store_->Text("veltra:session:1000"), byThree);
  EXPECT_EQ(byThree,
            R"({"id":"1000","createTime":1700000000,"data":{"device":"default","loginId":"1000",)"
            R"("loginTime":1700000000}})");
  EXPECT_EQ(store_->Expiration("veltra:session:1000"), Duration(0));

  // A key given twice keeps its last value; a failing store's error is
  // returned unchanged, and the entries stay set in memory.
  std::pair<std::string, Value> twice[] = {{"k", std::string("a")}, {"k", int64_t{2}}};
  const base::Error down("store is down");
  store_->FailWith(down);
  auto st = all->SetAll(twice);
  ASSERT_FALSE(st.has_value());
  // The very error the store gave, with no "failed to marshal session" in front, as that is added
  // only when encoding fails.
  EXPECT_TRUE(st.error().SameAs(down));
  // Three entries from before plus the single new key "k", which was given twice.
  EXPECT_EQ(all->Size(), 4u);
}

TEST_F(SessionTest, SetReplacesAndKeepsSize) {
  auto s = make("u");
  ASSERT_TRUE(s->Set("k", std::string("old")).has_value());
  // The new value is of another kind than the old one, so the entry turns from text into a number
  // under the same key.
  ASSERT_TRUE(s->Set("k", int64_t{-42}).has_value());
  EXPECT_EQ(s->Size(), 1u);
  EXPECT_EQ(store_->Text("veltra:session:u"),
            R"({"id":"u","createTime":1700000000,"data":{"k":-42}})");
  // `true` must land in the bool alternative and be written as true, not 1. "flag" then sorts
  // ahead of the older "k".
  ASSERT_TRUE(s->Set("flag", true).has_value());
  EXPECT_EQ(store_->Text("veltra:session:u"),
            R"({"id":"u","createTime":1700000000,"data":{"flag":true,"k":-42}})");
}

TEST_F(SessionTest, DeleteOfMissingKeyStillSaves) {
  auto s = make("u");
  ASSERT_TRUE(s->Set("k", std::string("v")).has_value());
  // Puts a foreign text and expiration straight into the store, so that only a real save by the
  // Delete below can bring back the session's text and the expiration of 0. The count is read
  // after this write, which leaves exactly one save to expect.
  ASSERT_TRUE(store_->Set("veltra:session:u", "stale", Duration(7)).has_value());
  const int sets = store_->Sets();

  ASSERT_TRUE(s->Delete("absent").has_value());
  EXPECT_EQ(store_->Sets(), sets + 1);
  EXPECT_EQ(store_->Text("veltra:session:u"),
            R"({"id":"u","createTime":1700000000,"data":{"k":"v"}})");
  EXPECT_EQ(store_->Expiration("veltra:session:u"), Duration(0));

  const base::Error down("store is down");
  store_->FailWith(down);
  // The save is attempted although nothing was removed, so its error has to come back as well.
  auto st = s->Delete("absent");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(down));
}

TEST_F(SessionTest, EscapesTextAndKeepsTheKeyAsItIs) {
  auto s = make("<a>&b\u2028");
  ASSERT_TRUE(s->Set("x<", std::string("1 > 0 & \xFF")).has_value());
  EXPECT_EQ(store_->Text("veltra:session:<a>&b\u2028"),
            R"({"id":"\u003ca\u003e\u0026b\u2028","createTime":1700000000,)"
            R"("data":{"x\u003c":"1 \u003e 0 \u0026 )"
            "\xEF\xBF\xBD\"}}");
}

TEST_F(SessionTest, ValueWithoutJsonFormFailsUntilRemoved) {
  auto s = make("u");
  ASSERT_TRUE(s->Set("a", std::string("1")).has_value());
  const std::string saved = store_->Text("veltra:session:u");

  // Wrapped in a std::any, the struct is accepted by Set's parameter type; the refusal comes only
  // when the session is encoded.
  auto st = s->Set("bad", std::any(NotJson{}));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), StartsWith("failed to marshal session: "));
  ASSERT_NE(st.error().Cause(), nullptr);
  // The wrapper adds its prefix to the text of its cause and keeps the cause itself, which names
  // the key.
  EXPECT_EQ(st.error().Text(), "failed to marshal session: " + st.error().Cause()->Text());
  EXPECT_THAT(st.error().Cause()->Text(), StartsWith(R"(value of "bad" has no json form: )"));
  EXPECT_EQ(s->Size(), 2u);  // the change stays made in memory
  EXPECT_EQ(store_->Text("veltra:session:u"), saved);

  // Every save fails while the value is there.
  EXPECT_FALSE(s->Set("b", std::string("2")).has_value());
  EXPECT_FALSE(s->Delete("absent").has_value());
  EXPECT_FALSE(s->Encode().has_value());
  EXPECT_EQ(store_->Text("veltra:session:u"), saved);

  // Delete removes the entry before it saves, so the removal itself is the first save to succeed
  // again.
  ASSERT_TRUE(s->Delete("bad").has_value());
  EXPECT_EQ(store_->Text("veltra:session:u"),
            R"({"id":"u","createTime":1700000000,"data":{"a":"1","b":"2"}})");
}

// Every value with a JSON form is saved in that form.
TEST_F(SessionTest, ValuesWithAJsonFormAreSaved) {
  // Typed as a character pointer on purpose: std::any(nullptr) would hold a std::nullptr_t and
  // take another branch, which the "null" case covers.
  const char* const kNoText = nullptr;
  // Each row pairs one held type with its exact JSON. The uint64 row uses the largest value, which
  // a signed path would turn into -1; the map rows list their keys out of order to show that the
  // output is sorted; "whole double" shows 100.0 written without a fraction.
  const struct {
    const char* Name;
    Value Input;
    const char* Json;
  } cases[] = {
      {"double", std::any(1.5), "1.5"},
      {"whole double", std::any(100.0), "100"},
      {"float", std::any(0.25f), "0.25"},
      {"uint64", std::any(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"unsigned", std::any(7u), "7"},
      {"int in any", std::any(-3), "-3"},
      {"int64 in any", std::any(int64_t{-9}), "-9"},
      {"bool in any", std::any(true), "true"},
      {"null", std::any(nullptr), "null"},
      {"monostate", std::any(std::monostate{}), "null"},
      {"empty any", std::any(), "null"},
      {"text in any", std::any(std::string("a<b")), R"("a\u003cb")"},
      {"view in any", std::any(std::string_view("v")), R"("v")"},
      {"chars in any", std::any("c"), R"("c")"},
      {"null chars", std::any(kNoText), "null"},
      {"value in any", std::any(Value(int64_t{4})), "4"},
      {"list", std::any(List{std::string("x"), int64_t{1}, false, std::any(2.5)}),
       R"(["x",1,false,2.5])"},
      {"empty list", std::any(List{}), "[]"},
      {"list of any", std::any(std::vector<std::any>{1, "y", nullptr}), R"([1,"y",null])"},
      {"texts", std::any(std::vector<std::string>{"p", "q"}), R"(["p","q"])"},
      {"doubles", std::any(std::vector<double>{0.5, 1e21}), "[0.5,1e+21]"},
      {"ints", std::any(std::vector<int>{1, -1}), "[1,-1]"},
      {"uints", std::any(std::vector<uint64_t>{1}), "[1]"},
      {"int64s", std::any(std::vector<int64_t>{-2}), "[-2]"},
      {"bools", std::any(std::vector<bool>{true, false}), "[true,false]"},
      {"map", std::any(Map{{"b", int64_t{2}}, {"a", std::any(List{std::any(Map{})})}}),
       R"({"a":[{}],"b":2})"},
      {"map of any", std::any(std::map<std::string, std::any>{{"k", 0.5}, {"j", nullptr}}),
       R"({"j":null,"k":0.5})"},
  };
  for (const auto& c : cases) {
    // A new session for each case, so "x" is its only entry. They share the ID "u", and each Set
    // replaces the text of the case before.
    auto s = make("u");
    ASSERT_TRUE(s->Set("x", c.Input).has_value()) << c.Name;
    EXPECT_EQ(store_->Text("veltra:session:u"),
              std::string(R"({"id":"u","createTime":1700000000,"data":{"x":)") + c.Json + "}}")
        << c.Name;
  }
  // A double given as it is lands in the std::any.
  auto s = make("u");
  // The variant's converting constructor rules out narrowing from double to int64_t or bool, which
  // leaves std::any as the alternative chosen.
  ASSERT_TRUE(s->Set("x", 1.5).has_value());
  EXPECT_EQ(store_->Text("veltra:session:u"),
            R"({"id":"u","createTime":1700000000,"data":{"x":1.5}})");
}

// A value with no JSON form fails the save wherever it sits.
TEST_F(SessionTest, ValuesWithoutAJsonFormFailTheSave) {
  // The nested rows still expect the name "bad", the entry's key, in the error. The vector of
  // NotJson is empty and fails all the same, because the container's type decides before any
  // element is looked at.
  const struct {
    const char* Name;
    Value Input;
  } cases[] = {
      {"object", std::any(NotJson{})},
      {"nan", std::any(std::numeric_limits<double>::quiet_NaN())},
      {"infinity", std::any(std::numeric_limits<float>::infinity())},
      {"in a list", std::any(List{int64_t{1}, std::any(NotJson{})})},
      {"in a map", std::any(Map{{"k", std::any(NotJson{})}})},
      {"list of another kind", std::any(std::vector<NotJson>{})},
      {"char", std::any('c')},
  };
  for (const auto& c : cases) {
    auto s = make("u");
    auto st = s->Set("bad", c.Input);
    ASSERT_FALSE(st.has_value()) << c.Name;
    EXPECT_THAT(st.error().Text(),
                StartsWith(R"(failed to marshal session: value of "bad" has no json form: )"))
        << c.Name;
    // The cases share one store and one key, so "<missing>" after each also shows that no earlier
    // case wrote anything.
    EXPECT_EQ(store_->Text("veltra:session:u"), "<missing>") << c.Name;
  }
}

TEST_F(SessionTest, StoreErrorIsReturnedUnchanged) {
  auto s = make("u");
  const base::Error down("store is down");
  store_->FailWith(down);
  auto st = s->Set("k", std::string("v"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(down));
  // The refused write leaves "k" in memory, so the next save that goes through carries it along
  // with "k2".
  EXPECT_EQ(s->Size(), 1u);
  EXPECT_EQ(store_->Text("veltra:session:u"), "<missing>");

  store_->FailWith(std::nullopt);
  ASSERT_TRUE(s->Set("k2", std::string("w")).has_value());
  EXPECT_EQ(store_->Text("veltra:session:u"),
            R"({"id":"u","createTime":1700000000,"data":{"k":"v","k2":"w"}})");
}

// Saves never overlap and each stored text is a state the session really
// had: with every thread adding keys of its own, the texts reach the store
// with one more entry each time.
TEST_F(SessionTest, ConcurrentChangesSaveInTurn) {
  // One session shared by the threads; the checks on overlap inside FakeStorage::Set run during
  // this test too.
  auto s = make("u");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. What is captured
    // by reference outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread number in the key, as in "k2_17", keeps the keys of different threads apart,
        // so each Set adds exactly one entry.
        ASSERT_TRUE(
            s->Set("k" + std::to_string(t) + "_" + std::to_string(i), int64_t{i}).has_value());
        (void)s->Size();
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(s->Size(), size_t{kThreads * kPerThread});
  const std::vector<std::string> texts = store_->Texts();
  // 4 threads with 50 changes each give 200 stored texts, one for each change.
  ASSERT_EQ(texts.size(), size_t{kThreads * kPerThread});
  // The text at index n must hold n + 1 entries: the first 1, the last 200. Two changes that
  // shared a save, or texts stored out of order, would break the sequence.
  for (size_t n = 0; n < texts.size(); ++n) {
    // The number of members of "data" is the number of ':' after it.
    const std::string& text = texts[n];
    const size_t data = text.find("\"data\":");
    ASSERT_NE(data, std::string::npos);
    // 7 is the length of "data": with its quotes and colon, so counting starts behind it. The keys
    // and the integer values contain no colon, so each one found belongs to one member.
    const auto members = std::count(text.begin() + data + 7, text.end(), ':');
    EXPECT_EQ(members, static_cast<long>(n + 1)) << text;
  }
  // The last text stored must be the final state, with no change left unsaved.
  EXPECT_EQ(texts.back(), s->Encode().value());
}

}  // namespace
}  // namespace veltra::core::session
