/*
 * Checks the text and list helpers mainly through tables, where a row holds an input with its
 * wanted answer and one loop runs the helper over the rows. The random strings are tested twice:
 * against the system's source, where just length, alphabet and difference can be checked, and
 * against a source with known bytes, where the exact characters are. The tests share no state, so
 * a row can be added or moved without touching the others.
 */
#include "veltra/core/utils/utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "veltra/platform/random/testing/sources.h"

namespace veltra::core::utils {
namespace {

using List = std::vector<std::string>;
using platform::random::testing::FailingSource;

// A source that hands out `bytes`, cycled.
platform::random::testing::RepeatingSource FixedSource(std::string_view bytes) {
  // The iterator pair copies as many bytes as the view holds, zero bytes included, and turns them
  // into uint8_t, so a char such as "\xFB" arrives as 0xFB even where char is signed.
  return platform::random::testing::RepeatingSource(
      std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

TEST(RandomString, HasExactLengthAndOnlyUrlSafeCharacters) {
  // Base64 turns 3 bytes into 4 characters, so the lengths cover all remainders by 3: 31 leaves 1,
  // 32 leaves 2 and 33 leaves 0. Length 0 takes the early return.
  for (int n : {0, 1, 2, 3, 4, 5, 16, 31, 32, 33, 100, 1000}) {
    std::string s = RandomString(n);
    // Stops the test on a wrong length, since an empty string, the answer for a failed source,
    // would pass the alphabet check below.
    ASSERT_EQ(s.size(), static_cast<size_t>(n)) << n;
    EXPECT_EQ(
        s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << s;
  }
  // 32 characters carry 192 random bits, so two equal draws point to a repeating or failing source
  // and not to chance.
  EXPECT_NE(RandomString(32), RandomString(32));
}

TEST(RandomString, IsThePrefixOfTheBase64UrlEncoding) {
  // The comment beside a row is the full encoding, of which Want is the first Length characters.
  // The bytes FB FF split into the six-bit groups 62, 63 and 60, giving "-_8"; cut to 2 that is
  // "-_", the two characters in which base64url differs from plain base64.
  struct Case {
    std::string Bytes;
    int Length;
    const char* Want;
  } cases[] = {
      {"Man", 3, "TWF"},                // TWFu
      {"Ma", 2, "TW"},                  // TWE=
      {"M", 1, "T"},                    // TQ==
      {"\xFB\xFF", 2, "-_"},            // -_8=
      {"\xFF\xFF\xFF\xFF", 4, "____"},  // _____w==
      {"hello", 5, "aGVsb"},            // aGVsbG8=
  };
  for (const Case& c : cases) {
    // A new source per row makes the draw start at the row's first byte.
    auto source = FixedSource(c.Bytes);
    EXPECT_EQ(RandomStringFrom(source, c.Length), c.Want) << c.Want;
  }
}

TEST(RandomString, EmptyForFailingSourceAndNonPositiveLength) {
  FailingSource failing("random source failed");
  EXPECT_EQ(RandomStringFrom(failing, 16), "");
  EXPECT_EQ(RandomString(0), "");
  // A negative length must be caught before the conversion to size_t, where -1 would become the
  // largest size and the buffer could not be allocated.
  EXPECT_EQ(RandomString(-1), "");
  EXPECT_EQ(RandomString(-1000000), "");
}

TEST(IsEmpty, Table) {
  struct Case {
    // A std::string and not a char pointer, because the last row holds a zero byte: read as a C
    // string it would end after the first space and count as blank.
    std::string S;
    bool Empty;
  } cases[] = {
      {"", true},
      {" ", true},
      {"   ", true},
      {"\t\n\v\f\r ", true},
      {"\xC2\xA0", true},  // U+00A0 no-break space
      {" \t\r\n\xC2\xA0 ", true},
      {"\xC2\x85", true},                  // U+0085
      {"\xE1\x9A\x80", true},              // U+1680
      {"\xE2\x80\x80\xE2\x80\x8A", true},  // U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9", true},  // U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9F", true},  // U+202F, U+205F
      {"\xE3\x80\x80", true},              // U+3000 ideographic space
      {" a ", false},
      {"a", false},
      {"\xE2\x80\x8B", false},  // U+200B zero width space: not White_Space
      {"\xE1\xA0\x8E", false},  // U+180E: not White_Space
      {"\xEF\xBB\xBF", false},  // U+FEFF
      {"\x1C", false},          // ASCII separators are not White_Space
      {" \xC2", false},         // truncated sequence
      {"\xA0", false},          // lone continuation byte
      {"\xC0\xA0", false},      // overlong form of a space
      {"\xE0\x80\xA0", false},  // overlong form of a space
      {"\xE3\x80", false},      // truncated U+3000
      {std::string(" \0 ", 3), false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the bytes that are not printable, so a failing row can be recognised
    // in the message.
    EXPECT_EQ(IsEmpty(c.S), c.Empty) << testing::PrintToString(c.S);
    EXPECT_EQ(IsNotEmpty(c.S), !c.Empty) << testing::PrintToString(c.S);
  }
}

// The rows " a " and "  " show that neither the text nor the default is trimmed on its way out.
TEST(DefaultString, Table) {
  struct Case {
    const char* S;
    const char* Def;
    const char* Want;
  } cases[] = {
      {"   ", "x", "x"}, {" a ", "x", " a "},        {"", "", ""},
      {"", "  ", "  "},  {"\xE3\x80\x80", "x", "x"}, {"value", "x", "value"},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultString(c.S, c.Def), c.Want) << c.S;
}

TEST(ContainsString, Table) {
  struct Case {
    List Input;
    const char* Item;
    bool Want;
  } cases[] = {
      {{}, "", false},         {{}, "a", false}, {{"a"}, "A", false},
      {{"a", "b"}, "b", true}, {{""}, "", true}, {{"ab"}, "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainsString(c.Input, c.Item), c.Want) << c.Item;
}

TEST(RemoveString, Table) {
  struct Case {
    List Input;
    const char* Item;
    List Want;
  } cases[] = {
      {{"a", "b", "a"}, "a", {"b"}}, {{"a", "b"}, "c", {"a", "b"}},
      {{"a", "a"}, "a", {}},         {{}, "a", {}},
      {{"A", "a"}, "a", {"A"}},
  };
  for (const Case& c : cases) {
    // The copy is compared after the call to prove that the input list keeps its elements.
    const List before = c.Input;
    EXPECT_EQ(RemoveString(c.Input, c.Item), c.Want) << c.Item;
    EXPECT_EQ(c.Input, before);
  }
}

TEST(UniqueStrings, Table) {
  struct Case {
    List Input;
    List Want;
  } cases[] = {
      {{"b", "a", "b", "c", "a"}, {"b", "a", "c"}},
      {{}, {}},
      {{"", ""}, {""}},
      {{"a", "A"}, {"a", "A"}},
  };
  for (const Case& c : cases) EXPECT_EQ(UniqueStrings(c.Input), c.Want);
}

TEST(MergeStrings, JoinsInOrderThenDropsRepeats) {
  const List a = {"a", "b"}, b = {"b", "c"}, c = {"a"}, empty;
  const List want = {"a", "b", "c"};
  // Separate arguments pick the variadic template, which wraps each list in a span and passes them
  // to the initializer_list overload that the braced call below reaches directly.
  EXPECT_EQ(MergeStrings(a, b, c), want);
  EXPECT_EQ(MergeStrings({a, b, c}), want);
  EXPECT_EQ(MergeStrings(c, b, a), (List{"a", "b", "c"}));
  EXPECT_EQ(MergeStrings(b, a), (List{"b", "c", "a"}));
  EXPECT_EQ(MergeStrings(), List{});
  // Empty braces give the template nothing to deduce a list type from, so this is the
  // initializer_list overload with no lists, while the call above is the template with an empty
  // pack.
  EXPECT_EQ(MergeStrings({}), List{});
  EXPECT_EQ(MergeStrings(empty, empty), List{});
  // Repeats inside a single list are dropped as well, not just those between lists.
  EXPECT_EQ(MergeStrings(List{"x", "x"}), List{"x"});
}

TEST(MatchPattern, Table) {
  struct Case {
    const char* Pattern;
    const char* Str;
    bool Want;
  } cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"a", "a", true},
      {"a", "A", false},
      {"a*", "a", true},
      {"*b", "ab", true},
      {"ab*ba", "aba", true},
      {"a*a", "a", true},
      {"abc*", "ab", false},
      {"a*b*c", "abc", false},
      {"**", "", false},
      {"**", "**", false},
      {"A*", "abc", false},
      {"user.*", "user.read", true},
      {"user.*", "users.read", false},
      {"*.read", "user.read", true},
      {"*.read", "user.write", false},
      {"a?c", "abc", false},
  };
  // Among the rows, "**" fails even against "**", because a second star is rejected before any
  // comparison, and "a?c" fails against "abc" because "?" stands for itself.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPattern(c.Pattern, c.Str), c.Want) << c.Pattern << " ~ " << c.Str;
  }
}

}  // namespace
}  // namespace veltra::core::utils
