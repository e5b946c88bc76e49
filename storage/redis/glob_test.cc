/*
 * Runs a table of pattern and text pairs through GlobMatch and compares each answer with the
 * expected one, covering stars, classes, escapes and raw bytes.
 */
#include "storage/redis/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace veltra::storage::redis {
namespace {

struct Case {
  // Strings rather than char pointers, so that a row built with an explicit length can hold a NUL
  // byte in the middle.
  std::string pattern;
  std::string text;
  bool match;
};

TEST(GlobMatch, Table) {
  // The row "a*c" on "abcbc" needs backtracking: "c" first matches at offset 2 with text left
  // over, so the star takes more bytes until "c" matches at offset 4.
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"veltra:*", "veltra:", true},
      {"veltra:*", "veltra:token:abc", true},
      {"veltra:*", "veltra", false},
      {"veltra:*", "other:veltra:x", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*c", "abcbc", true},
      {"**a", "xxa", true},
      {"?", "", false},
      {"?", "x", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[^abc]", "d", true},
      {"[^abc]", "a", false},
      {"[a-c]x", "bx", true},
      {"[c-a]x", "bx", true},  // reversed range
      {"[a-c]x", "dx", false},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?x", "?x", true},
      {"a\\", "a\\", true},  // trailing backslash is literal
      {"Veltra:*", "veltra:a", false},
      {std::string("k\0*", 3), std::string("k\0z", 3), true},
      {std::string("k\0*", 3), "kz", false},
      {"\xff*", "\xff\xfe", true},
      {"[\x01-\xff]", "\x80", true},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match)
        << "pattern=" << c.pattern << " text=" << c.text;
  }
}

}  // namespace
}  // namespace veltra::storage::redis
