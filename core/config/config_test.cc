/*
 * Pins the values a fresh default configuration carries and shows that two calls share no record.
 * The first test reads one result field by field; the second changes one result and looks for the
 * change in another.
 */
#include "veltra/core/config/config.h"

#include <gtest/gtest.h>

namespace veltra::core::config {
namespace {

TEST(DefaultConfig, HoldsEveryDefault) {
  auto c = DefaultConfig();
  EXPECT_EQ(c->TokenName, "veltra");
  EXPECT_EQ(c->Timeout, 2592000);
  EXPECT_EQ(c->ActiveTimeout, -1);
  EXPECT_EQ(c->MaxLifetime, 0);  // no absolute lifetime unless set
  EXPECT_TRUE(c->IsConcurrent);
  EXPECT_TRUE(c->IsShare);
  EXPECT_EQ(c->MaxLoginCount, 12);
  EXPECT_FALSE(c->IsReadBody);
  EXPECT_TRUE(c->IsReadHeader);
  EXPECT_FALSE(c->IsReadCookie);
  EXPECT_EQ(c->TokenStyle, "uuid");
  EXPECT_EQ(c->DataRefreshPeriod, -1);
  EXPECT_TRUE(c->TokenSessionCheckLogin);
  EXPECT_TRUE(c->AutoRenew);
  EXPECT_EQ(c->JwtSecretKey, "");
  EXPECT_FALSE(c->IsLog);
  EXPECT_TRUE(c->IsPrintBanner);
  // ASSERT rather than EXPECT, because the lines below dereference the pointer.
  ASSERT_NE(c->CookieConfig, nullptr);
  EXPECT_EQ(c->CookieConfig->Domain, "");
  EXPECT_EQ(c->CookieConfig->Path, "/");
  EXPECT_FALSE(c->CookieConfig->Secure);
  EXPECT_TRUE(c->CookieConfig->HttpOnly);
  EXPECT_EQ(c->CookieConfig->SameSite, "Lax");
  EXPECT_EQ(c->CookieConfig->MaxAge, 0);
}

TEST(DefaultConfig, EveryCallReturnsRecordsOfItsOwn) {
  auto a = DefaultConfig();
  auto b = DefaultConfig();
  // Compares pointers, not contents. CookieConfig is compared as well because distinct outer
  // records could still point to one nested record, and the Path change would then show in both.
  ASSERT_NE(a, b);
  ASSERT_NE(a->CookieConfig, b->CookieConfig);
  a->CookieConfig->Path = "/changed";
  a->TokenName = "other";
  EXPECT_EQ(b->CookieConfig->Path, "/");
  EXPECT_EQ(b->TokenName, "veltra");
}

}  // namespace
}  // namespace veltra::core::config
