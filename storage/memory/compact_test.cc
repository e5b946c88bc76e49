// The entry's compact texts and the small form of an index, each checked
// against the text or the members it was handed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "veltra/platform/clock/clock.h"
#include "veltra/platform/env/env.h"
#include "veltra/storage/memory/internal/index.h"
#include "veltra/storage/memory/internal/memory.h"
#include "veltra/storage/memory/internal/skeleton.h"
#include "veltra/storage/memory/internal/uuid_text.h"

namespace veltra::storage::memory::internal {
namespace {

using namespace std::chrono_literals;
using core::adapter::Value;
using platform::clock::ManualClock;
using ::testing::UnorderedElementsAreArray;

constexpr int64_t kSecond = 1'000'000'000;

const std::string kRecord =
    R"({"loginId":"u1-1","device":"default","createTime":1797895667,"activeTime":1797895667})";
const std::string kSession =
    R"({"id":"u1-1","createTime":1797895667,"data":{"device":"default","loginId":"u1-1",)"
    R"("loginTime":1797895667}})";

struct TextCase {
  std::string Name;
  std::string Text;
  bool Compact;  // whether the entry holds it in compact form
};

std::vector<TextCase> TextCases() {
  std::string longString = R"({"s":")" + std::string(1000, 'x') + R"("})";
  std::string manyKeys = "{";
  for (int i = 0; i < 40; ++i) manyKeys += R"("key)" + std::to_string(i) + R"(":1,)";
  manyKeys += R"("end":2})";
  std::string everyLength = "[0";  // 1, 9, 10, 99, ... up to 19 digits
  for (std::string nines = "9"; nines.size() <= 19; nines += "9") {
    everyLength += "," + std::string("1") + std::string(nines.size() - 1, '0') + "," + nines;
  }
  everyLength += "]";
  return {
      {"empty", "", false},
      {"plain", "hello world 123", false},
      {"uuid", "3f2a9c1e-0b7d-4e5f-9a8b-1c2d3e4f5a6b", false},
      {"record", kRecord, true},
      {"session", kSession, true},
      {"escapes", R"({"a":"x\"y\\","b":"\u00e9\n","c\":":"v"})", true},
      {"numbersKeptAsWritten", R"({"a":1.0,"b":-0,"c":1e3,"d":1E+30,"e":0,"f":0.5})", true},
      {"leadingZero", R"({"n":007})", false},
      {"twoZeros", R"({"n":00})", false},
      {"nineteenDigits", R"({"n":9999999999999999999})", true},
      {"numbersOfEveryLength", everyLength, true},
      {"twentyDigits", R"({"n":18446744073709551616})", false},
      {"unterminated", R"({"s":"abc)", false},
      {"backslashAtEnd", R"({"s":"abc\)", false},
      {"quoteAtEnd", R"({"s":")", false},
      {"invalidUtf8", "{\"s\":\"\xff\xfe\xc3\",\"t\":\"\xe2\x82\"}", true},
      {"nulBytes", std::string("{\"a\":\"\0\0\",\"b\":1}", 16), true},
      {"array", R"(["a",1,"b",22,["c"]])", true},
      {"emptyObject", "{}", true},
      {"digitsInKeys", R"({"a1":2,"3":"4"})", true},
      {"notClosed", R"({"a":1)", true},
      {"longString", longString, true},
      {"tooLong", R"({"s":")" + std::string(1100, 'x') + R"("})", false},
      {"longSkeleton", manyKeys, false},
      {"bracketNotFirst", R"( {"a":"b"})", false},
  };
}

// A store on a manual clock.
class CompactTest : public ::testing::Test {
 protected:
  CompactTest() : clock_(std::make_shared<ManualClock>(1'700'000'000 * kSecond)) {
    env_.Clock = clock_;
    env_.Random = platform::env::Env::Default().Random;
    store_ = std::make_shared<Storage>(env_);
  }

  std::shared_ptr<ManualClock> clock_;
  platform::env::Env env_;
  std::shared_ptr<Storage> store_;
};

// Every text comes back byte for byte through each read, compares equal to
// itself (and to nothing else) and is charged its own length.
TEST_F(CompactTest, TextsComeBackExactly) {
  for (const TextCase& c : TextCases()) {
    SCOPED_TRACE(c.Name);
    char form[kMaxCompactForm];
    EXPECT_EQ(CompactText(c.Text, form) != 0, c.Compact);

    const std::string key = "veltra:token:" + c.Name;
    const size_t charged = store_->ChargedBytes();
    ASSERT_TRUE(store_->Set(key, Value(c.Text), 60s));
    EXPECT_EQ(store_->ChargedBytes() - charged, key.size() + c.Text.size() + 96);
    auto got = store_->Get(key);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->IsText());
    EXPECT_EQ(*got->Text(), c.Text);

    auto same = store_->ExpireIfHolds(key, c.Text, 120s);
    ASSERT_TRUE(same);
    EXPECT_TRUE(*same);
    for (std::string other :
         {c.Text + " ", c.Text.substr(0, c.Text.size() / 2), std::string("x")}) {
      if (!other.empty() && other != c.Text) {
        other.back() = other.back() == '1' ? '2' : '1';
        auto differs = store_->ExpireIfHolds(key, other, 60s);
        ASSERT_TRUE(differs);
        EXPECT_FALSE(*differs) << other;
      }
    }
    auto taken = store_->GetDelete(key);
    ASSERT_TRUE(taken);
    ASSERT_TRUE(taken->has_value());
    EXPECT_EQ(*(*taken)->Text(), c.Text);
    EXPECT_EQ(store_->ChargedBytes(), charged);
  }
}

// Texts written one after another under one key prefix, each tried first as
// an instance of the skeleton of the one before: each still reads back
// exactly, whether it fits that skeleton, another or none.
TEST_F(CompactTest, TextsAfterOneAnotherComeBackExactly) {
  const std::vector<std::string> texts = {
      R"({"s":"a"})",
      R"({"s":"a\"b"})",
      R"({"s":"\\"})",
      R"({"s":"x\\\"y"})",
      R"({"s":""})",
      R"({"s":"a","t":1})",
      R"({"s":1})",
      R"({"n":1})",
      R"({"n":01})",
      R"({"n":0})",
      R"({"n":10})",
      R"({"n":12345678901234567890})",
      R"({"n":1}x)",
      R"({"n":1)",
      R"({"n":"1"})",
      R"({"n":1}})",
      R"({"s":"a"}{"s":"b"})",
      R"({"s":"a)",
      R"({"s":"\)",
      R"({"s":"a"})",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string key = "hint:kind:" + std::to_string(i);
    ASSERT_TRUE(store_->Set(key, Value(texts[i]), 0ns));
    EXPECT_EQ(*store_->Get(key)->Text(), texts[i]) << i;
    EXPECT_TRUE(*store_->ExpireIfHolds(key, texts[i], 0ns)) << i;
  }
}

// A text that differs from the stored one in a single part (a number, a
// string, a key) is a different text.
TEST_F(CompactTest, TextsOfOneSkeletonStayApart) {
  const std::vector<std::string> texts = {
      kRecord,
      R"({"loginId":"u1-2","device":"default","createTime":1797895667,"activeTime":1797895667})",
      R"({"loginId":"u1-1","device":"default","createTime":1797895667,"activeTime":1797895668})",
      R"({"loginId":"u1-1","device":"defaulT","createTime":1797895667,"activeTime":1797895667})",
      R"({"loginID":"u1-1","device":"default","createTime":1797895667,"activeTime":1797895667})",
      R"({"loginId":"","device":"default","createTime":0,"activeTime":1})",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(store_->Set("k:" + std::to_string(i), Value(texts[i]), 0ns));
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = 0; j < texts.size(); ++j) {
      auto holds = store_->ExpireIfHolds("k:" + std::to_string(i), texts[j], 0ns);
      ASSERT_TRUE(holds);
      EXPECT_EQ(*holds, i == j) << i << " " << j;
    }
    EXPECT_EQ(*store_->Get("k:" + std::to_string(i))->Text(), texts[i]);
  }
}

// Keys and texts that are UUIDs, or nearly: each is kept apart from the
// others and read back exactly, whether it is held packed or as it is.
TEST_F(CompactTest, UuidKeysAndTextsStayExact) {
  const std::vector<std::string> uuids = {
      "3f2a9c1e-0b7d-4e5f-9a8b-1c2d3e4f5a6b", "3F2A9C1E-0B7D-4E5F-9A8B-1C2D3E4F5A6B",
      "3f2a9c1e-0b7d-4e5f-9a8b-1c2d3e4f5a6",  "3f2a9c1e-0b7d-4e5f-9a8b-1c2d3e4f5a6bb",
      "3f2a9c1e00b7d-4e5f-9a8b-1c2d3e4f5a6b", "3f2a9c1e-0b7d-4e5f-9a8b-1c2d3e4f5a6g",
      "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
      "3f2a9c1e-0b7d-4e5f-9a8b-1c2d3e4f5a6c",
  };
  std::vector<std::string> keys;
  for (const std::string& u : uuids) {
    keys.push_back("veltra:token:" + u);
    const size_t charged = store_->ChargedBytes();
    ASSERT_TRUE(store_->Set(keys.back(), Value(u), 0ns));
    EXPECT_EQ(store_->ChargedBytes() - charged, keys.back().size() + u.size() + 96);
    ASSERT_TRUE(store_->Set(u, Value("v" + u), 0ns));  // a key without a prefix
  }
  for (size_t i = 0; i < uuids.size(); ++i) {
    SCOPED_TRACE(uuids[i]);
    EXPECT_EQ(*store_->Get(keys[i])->Text(), uuids[i]);
    EXPECT_EQ(*store_->Get(uuids[i])->Text(), "v" + uuids[i]);
    for (size_t j = 0; j < uuids.size(); ++j) {
      EXPECT_EQ(*store_->ExpireIfHolds(keys[i], uuids[j], 0ns), i == j) << uuids[j];
    }
  }
  EXPECT_THAT(*store_->Keys("veltra:token:*"), UnorderedElementsAreArray(keys));
  EXPECT_FALSE(store_->Exists("veltra:token:3f2a9c1e-0b7d-4e5f-9a8b-1c2d3e4f5a6d"));
  for (const std::string& k : keys) ASSERT_TRUE(store_->Delete(k));
  EXPECT_EQ(store_->HeldCount(), uuids.size());
}

// Every single-byte change of a UUID text: packed exactly when it is still a
// canonical lowercase UUID, read back as it was, and told apart from the
// original.
TEST(UuidText, PacksExactlyTheCanonicalLowercaseForm) {
  const std::string uuid = "3f2a9c1e-0b7d-4e5f-9a8b-1c2d3e4f5a6b";
  char packed[kUuidBytes];
  ASSERT_TRUE(PackUuid(uuid, packed));
  for (size_t i = 0; i < uuid.size(); ++i) {
    for (int b = 0; b < 256; ++b) {
      std::string text = uuid;
      text[i] = static_cast<char>(b);
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const bool canonical = dash ? b == '-' : (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f');
      char other[kUuidBytes];
      ASSERT_EQ(PackUuid(text, other), canonical) << i << " " << b;
      ASSERT_EQ(UuidIs(packed, text.data()), text == uuid) << i << " " << b;
      if (!canonical) continue;
      char back[kUuidText];
      UnpackUuid(other, back);
      ASSERT_EQ(std::string(back, kUuidText), text);
      ASSERT_TRUE(UuidIs(other, text.data()));
    }
  }
  EXPECT_FALSE(PackUuid(uuid.substr(1), packed));
  EXPECT_FALSE(PackUuid(uuid + "0", packed));
  std::mt19937 random(3);  // any 16 bytes spell a text that packs back to them
  for (int n = 0; n < 1000; ++n) {
    char bytes[kUuidBytes], text[kUuidText], again[kUuidBytes];
    for (char& b : bytes) b = static_cast<char>(random());
    UnpackUuid(bytes, text);
    ASSERT_TRUE(PackUuid(std::string_view(text, kUuidText), again));
    ASSERT_EQ(std::memcmp(bytes, again, kUuidBytes), 0);
    ASSERT_TRUE(UuidIs(bytes, text));
  }
}

// The index's members as a sorted map of member to expiration.
std::map<std::string, int64_t> MembersOf(const Index& index) {
  std::map<std::string, int64_t> out;
  index.ForEach([&](std::string_view m, int64_t e) { out.emplace(std::string(m), e); });
  return out;
}

// Random adds, renewals, removals and prunes against a plain map: the index
// holds what the map holds in either form, is small exactly while it stays
// within the bounds (turning small again at kSmallAgain members), and passes
// between the forms both ways.
TEST(IndexForms, FollowsAPlainMapThroughBothForms) {
  const std::vector<std::string> pool = {"a",
                                         "b",
                                         "",
                                         "3f2a9c1e-0b7d-4e5f-9a8b-1c2d3e4f5a6b",
                                         "d",
                                         "e",
                                         "f",
                                         "g",
                                         std::string(300, 'L')};
  std::mt19937 random(7);
  Index::Ptr index = Index::Make("veltra:tokens:u1");
  std::map<std::string, int64_t> model;
  bool small = true;
  int becameBig = 0, becameSmall = 0;
  int64_t now = 100;
  for (int step = 0; step < 5000; ++step) {
    const std::string& member = pool[random() % pool.size()];
    const int64_t expiration = random() % 4 == 0 ? 0 : now + static_cast<int64_t>(random() % 20);
    const unsigned op = random() % 6;
    switch (op) {
      case 0:
      case 1:
        Index::Put(index, member, expiration);
        model[member] = expiration;
        break;
      case 2: {
        const bool renewed = index->Renew(member, expiration);
        EXPECT_EQ(renewed, model.contains(member));
        if (renewed) model[member] = expiration;
        break;
      }
      case 3:
      case 4:
        Index::Remove(index, member);
        model.erase(member);
        break;
      default:
        now += random() % 5;
        std::erase_if(model, [&](const auto& m) { return m.second != 0 && m.second < now; });
        EXPECT_EQ(Index::Prune(index, now), !model.empty());
        break;
    }
    ASSERT_EQ(MembersOf(*index), model) << step;
    ASSERT_EQ(index->Size(), model.size());
    ASSERT_TRUE(index->HasKey("veltra:tokens:u1"));
    ASSERT_FALSE(index->HasKey("veltra:tokens:u2"));
    if (index->IsSmall() != small) (small ? becameBig : becameSmall)++;
    small = index->IsSmall();
    if (model.size() > Index::kMaxSmallMembers || model.contains(pool.back())) {
      ASSERT_FALSE(small) << step;
    }
    const bool shrank = op >= 3 && model.size() <= Index::kSmallAgain;  // a removal or prune
    if (shrank && !model.contains(pool.back())) {
      ASSERT_TRUE(small) << step;
    }
  }
  EXPECT_GT(becameBig, 10);
  EXPECT_GT(becameSmall, 10);
}

// Through the store: an account's index grows past the small bounds and
// shrinks back, with members, renewals and expiry answered the same way.
TEST_F(CompactTest, AnIndexGrowsAndShrinksThroughTheStore) {
  const std::string key = "veltra:tokens:u1";
  std::vector<std::string> members;
  for (int i = 0; i < 50; ++i) {
    members.push_back("t" + std::to_string(i));
    ASSERT_TRUE(store_->IndexAdd(key, members.back(), i < 25 ? 10s : 100s));
    ASSERT_THAT(*store_->IndexMembers(key), UnorderedElementsAreArray(members));
  }
  auto renewed = store_->IndexRenew(key, "t3", 100s);
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(*renewed);
  clock_->AdvanceSeconds(20);  // t0..t24 but t3 expire
  std::vector<std::string> live = {"t3"};
  live.insert(live.end(), members.begin() + 25, members.end());
  EXPECT_THAT(*store_->IndexMembers(key), UnorderedElementsAreArray(live));
  for (size_t i = 1; i < live.size(); ++i) ASSERT_TRUE(store_->IndexRemove(key, live[i]));
  EXPECT_THAT(*store_->IndexMembers(key), UnorderedElementsAreArray({"t3"}));
  EXPECT_TRUE(store_->Exists(key));
  ASSERT_TRUE(store_->IndexAdd(key, "again", 0ns));
  EXPECT_THAT(*store_->IndexMembers(key), UnorderedElementsAreArray({"t3", "again"}));
  EXPECT_THAT(*store_->Keys("veltra:tokens:*"), UnorderedElementsAreArray({key}));
  ASSERT_TRUE(store_->IndexRemove(key, "again"));
  ASSERT_TRUE(store_->IndexRemove(key, "t3"));
  EXPECT_FALSE(store_->Exists(key));
  EXPECT_EQ(store_->HeldCount(), 0u);
}

}  // namespace
}  // namespace veltra::storage::memory::internal
