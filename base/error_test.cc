/*
 * Pins down how errors wrap, compare by identity and travel through Status and Result.
 */
#include "veltra/base/error.h"

#include <gtest/gtest.h>

namespace veltra::base {
namespace {

TEST(Error, WrapJoinsTextsAndKeepsTheCause) {
  Error cause("key not found: a");
  Error wrapped = Error::Wrap("failed to save account mapping", cause);
  EXPECT_EQ(wrapped.Text(), "failed to save account mapping: key not found: a");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "key not found: a");
  EXPECT_TRUE(wrapped.Is(cause));
  // The chain is followed from wrapper to cause only, so a cause never matches the error that
  // wraps it.
  EXPECT_FALSE(cause.Is(wrapped));
  EXPECT_EQ(cause.Cause(), nullptr);
}

TEST(Error, IdentityIsSharedByCopiesNotByEqualTexts) {
  Error a("same");
  Error copy = a;
  Error b("same");
  EXPECT_TRUE(copy.SameAs(a));
  EXPECT_FALSE(b.SameAs(a));
  // Two wraps deep, the search still reaches the rep that `copy` shares with `a`.
  EXPECT_TRUE(Error::Wrap("x", Error::Wrap("y", copy)).Is(a));
}

TEST(Error, ResultsCarryTheErrorValue) {
  auto f = []() -> Result<int> { return Fail("not login"); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not login");
  Status ok = Ok();
  EXPECT_TRUE(ok);
}

// Status and Result stand wherever their std::expected forms do, both ways.
TEST(Error, StatusAndResultConvertFromAndToExpected) {
  const Error e("boom");
  // `e` is copied into the expected, which is then moved into the Status; the rep stays the same
  // throughout.
  Status failed = std::expected<void, Error>(std::unexpect, e);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(e));
  Result<std::string> text = std::expected<std::string, Error>("x");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "x");
  // Binds without a conversion, as Status derives publicly from std::expected.
  const std::expected<void, Error>& plain = failed;
  EXPECT_FALSE(plain.has_value());
  Status(Fail("dropped on purpose")).IgnoreError();
}

}  // namespace
}  // namespace veltra::base
