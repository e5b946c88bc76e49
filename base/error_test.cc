/*
 * Checks that errors keep their text, kind, identity and cause as they are copied, wrapped and
 * returned through the result types. Identity is tested apart from text, because two errors may
 * read alike and still be different values. The kind tests run a table of plain, wrapped and
 * relabelled errors, then look at a cause and a returned status.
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
  // Wrap received a copy of the cause, so this match rests on the shared representation.
  EXPECT_TRUE(wrapped.Is(cause));
  // Links run from wrapper to cause only; a cause knows nothing of what wraps it.
  EXPECT_FALSE(cause.Is(wrapped));
  EXPECT_EQ(cause.Cause(), nullptr);
}

TEST(Error, IdentityIsSharedByCopiesNotByEqualTexts) {
  Error a("same");
  Error copy = a;
  Error b("same");
  EXPECT_TRUE(copy.SameAs(a));
  EXPECT_FALSE(b.SameAs(a));
  // The search passes "x" and "y" before it reaches the copy, which shares its representation with
  // the first error.
  EXPECT_TRUE(Error::Wrap("x", Error::Wrap("y", copy)).Is(a));
}

TEST(Error, ResultsCarryTheErrorValue) {
  auto f = []() -> Result<int> { return Fail("not login"); };
  auto r = f();
  // Stops the test here on a value, because calling error() on one is undefined.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not login");
  Status ok = Ok();
  EXPECT_TRUE(ok);
}

// Status and Result stand wherever their std::expected forms do, both ways.
TEST(Error, StatusAndResultConvertFromAndToExpected) {
  const Error e("boom");
  Status failed = std::expected<void, Error>(std::unexpect, e);
  ASSERT_FALSE(failed);
  // Identity, not just text, must survive the conversion.
  EXPECT_TRUE(failed.error().SameAs(e));
  Result<std::string> text = std::expected<std::string, Error>("x");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "x");
  const std::expected<void, Error>& plain = failed;
  EXPECT_FALSE(plain.has_value());
  Status(Fail("dropped on purpose")).IgnoreError();
}

// The kind is set where the error is made and survives wrapping unless the
// wrapper names another; the texts are not touched by it.
TEST(Error, KindIsSetAtCreationAndKeptByWrap) {
  struct Case {
    Error Made;
    ErrorCode Want;
    std::string_view Text;
  };
  const Error full(ErrorCode::kFull, "storage full");
  // In the fourth row kFull passes through two wraps; in the fifth the wrapper's kInternal
  // replaces it, yet the text is still joined.
  const Case cases[] = {
      {Error("plain"), ErrorCode::kUnknown, "plain"},
      {full, ErrorCode::kFull, "storage full"},
      {Error::Wrap("failed to index token", full), ErrorCode::kFull,
       "failed to index token: storage full"},
      {Error::Wrap("a", Error::Wrap("b", full)), ErrorCode::kFull, "a: b: storage full"},
      {Error::Wrap(ErrorCode::kInternal, "decode", full), ErrorCode::kInternal,
       "decode: storage full"},
      {Error::Wrap("ctx", Error("plain")), ErrorCode::kUnknown, "ctx: plain"},
  };
  for (const Case& c : cases) {
    // The text is streamed to name the failing row.
    EXPECT_EQ(c.Made.Code(), c.Want) << c.Text;
    EXPECT_EQ(c.Made.Text(), c.Text);
  }
  // The cause keeps its own kind.
  const Error relabelled = Error::Wrap(ErrorCode::kUnavailable, "x", full);
  // Guards the dereference on the next line.
  ASSERT_NE(relabelled.Cause(), nullptr);
  EXPECT_EQ(relabelled.Cause()->Code(), ErrorCode::kFull);
  auto f = []() -> Status { return Fail(ErrorCode::kUnauthenticated, "not login"); };
  Status st = f();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), ErrorCode::kUnauthenticated);
  EXPECT_EQ(ErrorCodeName(ErrorCode::kNotFound), "not found");
  EXPECT_EQ(ErrorCodeName(ErrorCode::kUnavailable), "unavailable");
}

}  // namespace
}  // namespace veltra::base
