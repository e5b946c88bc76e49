/*
 * Checks which types convert to LoginID and what text comes out. The static_asserts settle the
 * accepted and refused types at compile time, so a regression there stops the build, while the
 * tests compare kind and text at run time. Accepted types are tried as implicit conversions, the
 * way callers pass them, and refused types as direct construction, which rules out explicit
 * conversion too.
 */
#include "veltra/tavutil/login_id.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace veltra::tavutil {
namespace {

// What converts to a login ID, and what must not compile.
struct Record {
  int Id;
};
// Direct construction could otherwise go through std::string; the deleted template takes the type
// as it is, matches better and so refuses it.
struct ConvertibleToText {
  operator std::string() const { return "x"; }  // NOLINT
};
enum Plain { kPlain = 1 };
enum class Scoped { kOne = 1 };

template <typename T>
constexpr bool kConverts = std::is_convertible_v<T, LoginID>;

static_assert(kConverts<std::string>);
static_assert(kConverts<const std::string&>);
static_assert(kConverts<std::string_view>);
static_assert(kConverts<const char*>);
static_assert(kConverts<char*>);
// A string literal is an array that decays to const char*; the constructor for that type is no
// template and so wins over the deleted one.
static_assert(kConverts<const char (&)[5]>);
static_assert(kConverts<short> && kConverts<unsigned short>);
static_assert(kConverts<int> && kConverts<unsigned>);
static_assert(kConverts<long> && kConverts<unsigned long>);
static_assert(kConverts<long long> && kConverts<unsigned long long>);
static_assert(kConverts<int16_t> && kConverts<int32_t> && kConverts<int64_t>);
static_assert(kConverts<uint16_t> && kConverts<uint32_t> && kConverts<uint64_t>);
static_assert(kConverts<size_t> && kConverts<ptrdiff_t>);

// is_constructible is also false when overload resolution picks a deleted constructor. bool, for
// example, fails IntegerID and is left to the deleted template.
static_assert(!std::is_constructible_v<LoginID, bool>);
static_assert(!std::is_constructible_v<LoginID, char>);
static_assert(!std::is_constructible_v<LoginID, signed char>);
static_assert(!std::is_constructible_v<LoginID, unsigned char>);
static_assert(!std::is_constructible_v<LoginID, wchar_t>);
static_assert(!std::is_constructible_v<LoginID, char8_t>);
static_assert(!std::is_constructible_v<LoginID, char16_t>);
static_assert(!std::is_constructible_v<LoginID, char32_t>);
static_assert(!std::is_constructible_v<LoginID, float>);
static_assert(!std::is_constructible_v<LoginID, double>);
static_assert(!std::is_constructible_v<LoginID, long double>);
static_assert(!std::is_constructible_v<LoginID, std::nullptr_t>);
static_assert(!std::is_constructible_v<LoginID, int*>);
static_assert(!std::is_constructible_v<LoginID, const void*>);
static_assert(!std::is_constructible_v<LoginID, const wchar_t*>);
// An unscoped enum converts to int, but T is deduced as the enum itself, which is not integral.
static_assert(!std::is_constructible_v<LoginID, Plain>);
static_assert(!std::is_constructible_v<LoginID, Scoped>);
static_assert(!std::is_constructible_v<LoginID, Record>);
static_assert(!std::is_constructible_v<LoginID, ConvertibleToText>);
static_assert(!std::is_constructible_v<LoginID, std::optional<int>>);
static_assert(!std::is_constructible_v<LoginID, std::vector<std::string>>);

TEST(LoginID, ToText) {
  struct Case {
    LoginID Id;
    LoginID::Kind Kind;
    // Null marks the row whose text holds a NUL byte, where comparing with a C string would stop
    // early.
    const char* Want;
  } cases[] = {
      {LoginID(), LoginID::Kind::kNone, ""},
      {static_cast<const char*>(nullptr), LoginID::Kind::kNone, ""},
      {"1000", LoginID::Kind::kText, "1000"},
      {"", LoginID::Kind::kText, ""},
      {std::string("user"), LoginID::Kind::kText, "user"},
      {std::string_view("a\0b", 3), LoginID::Kind::kText, nullptr},  // checked below
      {1000, LoginID::Kind::kSigned, "1000"},
      {0, LoginID::Kind::kSigned, "0"},
      {-42, LoginID::Kind::kSigned, "-42"},
      {static_cast<short>(-7), LoginID::Kind::kSigned, "-7"},
      {1000L, LoginID::Kind::kSigned, "1000"},
      {INT32_MIN, LoginID::Kind::kSigned, "-2147483648"},
      {INT64_MAX, LoginID::Kind::kSigned, "9223372036854775807"},
      {INT64_MIN, LoginID::Kind::kSigned, "-9223372036854775808"},
      {0u, LoginID::Kind::kUnsigned, "0"},
      {static_cast<uint16_t>(65535), LoginID::Kind::kUnsigned, "65535"},
      {UINT32_MAX, LoginID::Kind::kUnsigned, "4294967295"},
      {UINT64_MAX, LoginID::Kind::kUnsigned, "18446744073709551615"},
      {size_t{1000}, LoginID::Kind::kUnsigned, "1000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Id.GetKind(), c.Kind) << c.Id.Text();
    if (c.Want != nullptr) {
      EXPECT_EQ(c.Id.Text(), c.Want);
    } else {
      // The explicit length keeps the NUL and the b; from the literal alone the string would be
      // just "a".
      EXPECT_EQ(c.Id.Text(), std::string("a\0b", 3));
    }
  }
}

TEST(LoginID, MutableCharBufferIsText) {
  char buf[] = "abc";
  // The array decays to char*, which needs its own constructor: the deleted template would match
  // char* exactly and beat the conversion to const char*.
  LoginID id = buf;
  EXPECT_EQ(id.GetKind(), LoginID::Kind::kText);
  EXPECT_EQ(id.Text(), "abc");
}

}  // namespace
}  // namespace veltra::tavutil
