#include "veltra/base/error.h"

#include <gtest/gtest.h>

namespace veltra::base {
namespace {

TEST(Error, WrapJoinsTextsAndKeepsTheCause) {
  Error cause("key not found: a");
  Error wrapped = Error::Wrap("failed to save account mapping", cause);
  EXPECT_EQ(wrapped.text(), "failed to save account mapping: key not found: a");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "key not found: a");
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_FALSE(cause.Is(wrapped));
  EXPECT_EQ(cause.cause(), nullptr);
}

TEST(Error, IdentityIsSharedByCopiesNotByEqualTexts) {
  Error a("same");
  Error copy = a;
  Error b("same");
  EXPECT_TRUE(copy.SameAs(a));
  EXPECT_FALSE(b.SameAs(a));
  EXPECT_TRUE(Error::Wrap("x", Error::Wrap("y", copy)).Is(a));
}

TEST(Error, ResultsCarryTheErrorValue) {
  auto f = []() -> Result<int> { return Fail("not login"); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not login");
  Status ok = Ok();
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace veltra::base
