/*
 * Checks the memo from both sides: it answers yes for an exact match of token, second and timeout,
 * and it may forget a token but does not confirm one wrongly. The second test overfills the table
 * to force evictions.
 */
#include "veltra/core/manager/internal/renewal_memo.h"

#include <gtest/gtest.h>

#include <string>

namespace veltra::core::manager::internal {
namespace {

TEST(RenewalMemo, AnswersOnlyForTheRecordedSecondAndTimeout) {
  RenewalMemo memo;
  EXPECT_FALSE(memo.RenewedAt("t", 100, 7200));
  memo.Record("t", 100, 7200);
  EXPECT_TRUE(memo.RenewedAt("t", 100, 7200));
  EXPECT_FALSE(memo.RenewedAt("t", 101, 7200));
  EXPECT_FALSE(memo.RenewedAt("t", 100, 3600));
  EXPECT_FALSE(memo.RenewedAt("u", 100, 7200));
  EXPECT_FALSE(memo.RenewedAt("", 100, 7200));

  memo.Record("t", 101, 3600);
  EXPECT_TRUE(memo.RenewedAt("t", 101, 3600));
  EXPECT_FALSE(memo.RenewedAt("t", 100, 7200));

  // A late renewal of an earlier second leaves the newer entry.
  memo.Record("t", 100, 7200);
  EXPECT_TRUE(memo.RenewedAt("t", 101, 3600));

  // An empty text marks an unused entry, so recording it has to be a no-op.
  memo.Record("", 101, 3600);
  EXPECT_FALSE(memo.RenewedAt("", 101, 3600));
}

TEST(RenewalMemo, ManyTokensPushOutOldOnesButNeverAnswerWrongly) {
  RenewalMemo memo;
  constexpr int kTokens = 100'000;  // far more than the table holds
  for (int i = 0; i < kTokens; ++i) memo.Record("tok-" + std::to_string(i), 500, 60);
  int kept = 0;
  for (int i = 0; i < kTokens; ++i) {
    const std::string t = "tok-" + std::to_string(i);
    if (memo.RenewedAt(t, 500, 60)) ++kept;
    EXPECT_FALSE(memo.RenewedAt(t, 501, 60));
    // This text was never recorded, so a match would mean that tokens are not compared in full.
    EXPECT_FALSE(memo.RenewedAt(t + "x", 500, 60));
  }
  EXPECT_GT(kept, 0);
  // The table has 4096 * 2 = 8192 entries, so most of the 100,000 tokens must be gone.
  EXPECT_LT(kept, kTokens);

  // The token recorded last is always found.
  memo.Record("fresh", 600, 60);
  EXPECT_TRUE(memo.RenewedAt("fresh", 600, 60));
}

}  // namespace
}  // namespace veltra::core::manager::internal
