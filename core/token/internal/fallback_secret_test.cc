/*
 * Exercises the fallback secret holder with a scripted random source that counts its fills, so a
 * drawn key can be told from a cached or a set one. Most cases build a private holder, which keeps
 * them independent of each other. The last one uses the process-wide holder and with it the system
 * source, so it can check identity and length but not the key's text.
 */
#include "veltra/core/token/internal/fallback_secret.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "veltra/platform/random/testing/sources.h"

namespace veltra::core::token::internal {
namespace {

// Serves `fills` successful fills of bytes e0 e1 e2 ..., then fails.
std::shared_ptr<platform::random::testing::RepeatingSource> CountingSource(int fills) {
  std::vector<uint8_t> pattern;
  // The counter is an int because a uint8_t would wrap from ff to 00 and the loop would never end.
  for (int b = 0xe0; b <= 0xff; ++b) pattern.push_back(static_cast<uint8_t>(b));
  return std::make_shared<platform::random::testing::RepeatingSource>(pattern, fills, "no entropy");
}

// The key has no terminating zero, so its length has to be passed along.
std::string Text(const FallbackSecret::Key& k) { return std::string(k.data(), k.size()); }

TEST(FallbackSecret, DrawsEighteenBase64UrlCharactersOnce) {
  auto source = CountingSource(1);
  FallbackSecret secret(source);
  auto first = secret.Get();
  ASSERT_TRUE(first);
  // base64url of e0 e1 e2 ... (18 bytes), first 18 characters.
  EXPECT_EQ(Text(*first), "4OHi4-Tl5ufo6err7O");
  auto again = secret.Get();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(source->Fills(), 1);
}

TEST(FallbackSecret, SourceFailureIsReturnedUnchangedAndRetried) {
  auto source = CountingSource(0);
  FallbackSecret secret(source);
  auto k = secret.Get();
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().SameAs(source->Failure()));
  EXPECT_FALSE(secret.Get());
  // A failed fill counts as well: one for each of the two Get calls.
  EXPECT_EQ(source->Fills(), 2);
}

TEST(FallbackSecret, SetReplacesTheSecretAndChecksItsLength) {
  auto source = CountingSource(1);
  FallbackSecret secret(source);
  ASSERT_TRUE(secret.Set("exactly-18-chars!!"));
  EXPECT_EQ(Text(*secret.Get()), "exactly-18-chars!!");
  EXPECT_EQ(source->Fills(), 0);  // a set secret is never drawn

  // The lengths 0, 5, 17 and 19 include both neighbours of the valid 18.
  for (std::string_view bad : {"", "short", "exactly-17-chars!", "exactly-19-chars!!!"}) {
    auto st = secret.Set(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(),
              "fallback signing secret must be 18 characters, got " + std::to_string(bad.size()));
  }
  EXPECT_EQ(Text(*secret.Get()), "exactly-18-chars!!");
}

TEST(FallbackSecret, FirstUseFromManyThreadsDrawsOnce) {
  // With a single successful fill on offer, a second draw would give some thread the failure text
  // instead of the key.
  auto source = CountingSource(1);
  FallbackSecret secret(source);
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (size_t t = 0; t < seen.size(); ++t) {
    // `t` is copied because the loop goes on changing it; `seen` has its full size already, so
    // each thread writes its own element without a lock.
    threads.emplace_back([&, t] {
      auto k = secret.Get();
      seen[t] = k ? Text(*k) : k.error().Text();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(source->Fills(), 1);
  for (const std::string& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(FallbackSecret, ProcessHolderIsShared) {
  EXPECT_EQ(&FallbackSecret::Process(), &FallbackSecret::Process());
  auto k = FallbackSecret::Process().Get();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 18u);
}

}  // namespace
}  // namespace veltra::core::token::internal
