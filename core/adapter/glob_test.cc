#include "veltra/core/adapter/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace veltra::core::adapter {
namespace {

struct Case {
  std::string Pattern;
  std::string Text;
  bool Match;
};

TEST(Glob, MatchesAWholeTextByteByByte) {
  const Case cases[] = {
      // Literals, and the empty pattern and text.
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ABC", false},
      {"Veltra:*", "veltra:a", false},
      // "*" over any run, also none, and several stars.
      {"*", "", true},
      {"*", "anything", true},
      {"*", "anything at all", true},
      {"a*", "a", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbbcd", false},
      {"a*c", "abcbc", true},
      {"*b*", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXcYb", false},
      {"a*b*c", "aXXbYY", false},
      {"**", "x", true},
      {"**a", "xxa", true},
      {"*aab", "aaaab", true},
      {"veltra:*", "veltra:", true},
      {"veltra:*", "veltra", false},
      {"veltra:*", "other:veltra:x", false},
      {"veltra:token:*", "veltra:token:abc", true},
      {"veltra:token:*", "veltra:account:abc", false},
      // "?" is exactly one byte.
      {"?", "", false},
      {"?", "x", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      // Classes, negated classes and ranges (ends in either order).
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[^abc]", "d", true},
      {"[^abc]", "a", false},
      {"[a-c]x", "bx", true},
      {"[c-a]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[a-c]", "d", false},
      {"[0-9][0-9]", "42", true},
      {"[]", "a", false},
      {"[]", "]", false},
      // Escapes in a class: a literal byte, never the start of a range; the
      // end of a range is taken as it is.
      {"[\\]]", "]", true},
      {"[\\^]", "^", true},
      {"[\\-]", "-", true},
      {"[\\a-c]", "b", false},
      {"[\\a-c]", "-", true},
      {"[a-\\]", "\\", true},
      {"[a-\\]", "b", false},
      // "-" before "]" ends a range at that "]", leaving the class open.
      {"[a-]", "-", false},
      {"[a-]", "]", true},
      {"[a-]", "_", true},
      // An unclosed class runs to the end of the pattern.
      {"[ab", "a", true},
      {"[ab", "[ab", false},
      {"[", "[", false},
      {"[^", "x", true},
      {"x[\\]", "x]", true},
      // Escapes outside a class; a trailing "\" is literal.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"\\?x", "?x", true},
      {"\\[x]", "[x]", true},
      {"a\\", "a\\", true},
      // Arbitrary bytes, compared unsigned: NUL and high bytes.
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("k\0*", 3), std::string("k\0z", 3), true},
      {std::string("k\0*", 3), "kz", false},
      {"?", std::string("\0", 1), true},
      {"\xff*", "\xff\xfe", true},
      {"[\x80-\xff]", "\xc3", true},
      {"[\x01-\x7f]", "\xc3", false},
      {"[\x01-\xff]", "\x80", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatch(c.Pattern, c.Text), c.Match)
        << "pattern " << ::testing::PrintToString(c.Pattern) << " text "
        << ::testing::PrintToString(c.Text);
  }
}

}  // namespace
}  // namespace veltra::core::adapter
