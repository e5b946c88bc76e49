#include "storage/memory/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace veltra::storage::memory {
namespace {

struct Case {
  std::string pattern;
  std::string text;
  bool match;
};

TEST(Glob, MatchesAWholeTextByteByByte) {
  const Case cases[] = {
      // Literals, and the empty pattern and text.
      Case{"", "", true},
      Case{"", "a", false},
      Case{"abc", "abc", true},
      Case{"abc", "abcd", false},
      Case{"abc", "ABC", false},
      // "*" over any run, also none, and several stars.
      Case{"*", "", true},
      Case{"*", "anything", true},
      Case{"a*", "a", true},
      Case{"a*c", "abbbc", true},
      Case{"a*c", "abbbcd", false},
      Case{"*b*", "abc", true},
      Case{"a*b*c", "aXbYbZc", true},
      Case{"a*b*c", "aXcYb", false},
      Case{"**", "x", true},
      Case{"*aab", "aaaab", true},
      // "?" is exactly one byte.
      Case{"?", "", false},
      Case{"?", "x", true},
      Case{"a?c", "abc", true},
      Case{"a?c", "ac", false},
      // Classes, negated classes and ranges (ends in either order).
      Case{"[abc]", "b", true},
      Case{"[abc]", "d", false},
      Case{"[^abc]", "d", true},
      Case{"[^abc]", "a", false},
      Case{"[a-c]x", "bx", true},
      Case{"[c-a]x", "bx", true},
      Case{"[a-c]", "d", false},
      Case{"[0-9][0-9]", "42", true},
      Case{"[]", "a", false},
      Case{"[a-]", "-", true},
      Case{"[\\]]", "]", true},
      Case{"[\\^]", "^", true},
      // Escapes, and unclosed or trailing specials as literals.
      Case{"\\*", "*", true},
      Case{"\\*", "a", false},
      Case{"a\\?", "a?", true},
      Case{"a\\?", "ab", false},
      Case{"\\[x]", "[x]", true},
      Case{"[ab", "[ab", true},
      Case{"[ab", "a", false},
      Case{"a\\", "a\\", true},
      // Arbitrary bytes, compared unsigned: NUL and high bytes.
      Case{std::string("a\0b", 3), std::string("a\0b", 3), true},
      Case{"?", std::string("\0", 1), true},
      Case{"[\x80-\xff]", "\xc3", true},
      Case{"[\x01-\x7f]", "\xc3", false},
      Case{"veltra:token:*", "veltra:token:abc", true},
      Case{"veltra:token:*", "veltra:account:abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match)
        << "pattern " << ::testing::PrintToString(c.pattern) << " text "
        << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace veltra::storage::memory
