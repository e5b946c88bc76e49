/*
 * Exercises the decoding functions directly, without an engine, mostly through tables of input and
 * expected result. The parsers return views into the input or into a storage string, so the tests
 * keep both alive and use Owned to copy the pairs before comparing. Malformed input appears beside
 * good input, to show whether one pair is dropped, as in a query, or the whole result, as in a
 * multipart body.
 */
#include "veltra/platform/http/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltra::platform::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the views into strings, since KeyValue has no equality operator of its own. Must be
// called while the input and the storage are still alive.
Pairs Owned(const std::vector<KeyValue>& kvs) {
  Pairs out;
  for (const KeyValue& kv : kvs) out.emplace_back(kv.Key, kv.Value);
  return out;
}

TEST(DecodeTest, Unescape) {
  struct Case {
    std::string_view In;
    bool PlusIsSpace;
    bool Ok;
    std::string Want;
  };
  // The "%00x" case gives its expected text with an explicit length of 2, because a plain C string
  // would end at the zero byte. The cases ending in "%" and "%4" stop before two digits are there.
  const Case cases[] = {
      {"plain", true, true, "plain"},
      {"a+b", true, true, "a b"},
      {"a+b", false, true, "a+b"},
      {"a%2Bb", true, true, "a+b"},
      {"%2f%2F", false, true, "//"},
      {"%e7%99%bb", true, true, "登"},
      {"%00x", true, true, std::string("\0x", 2)},
      {"%", true, false, ""},
      {"%4", true, false, ""},
      {"%zz", true, false, ""},
      {"ab%g0", true, false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(AppendUnescaped(c.In, c.PlusIsSpace, out), c.Ok) << c.In;
    // After a failure `out` may hold a partial result, such as "ab" for "ab%g0", so only the
    // return value is checked then.
    if (c.Ok) {
      EXPECT_EQ(out, c.Want) << c.In;
    }
    // ValidEscapes has to agree with AppendUnescaped on each input; the plus setting plays no part
    // in whether the escapes are valid.
    EXPECT_EQ(ValidEscapes(c.In), c.Ok) << c.In;
  }
}

TEST(DecodeTest, ValidPath) {
  struct Case {
    std::string_view Path;
    bool Ok;
  };
  // "/a\x80" and "b" are separate literals because a hex escape would otherwise take the 'b' as
  // another digit. The path with a zero byte carries its length, 4, for the same reason of being
  // read in full. "%FF%00" passes, since bytes that are refused raw are allowed when escaped.
  const Case cases[] = {
      {"/", true},
      {"/api/kickout/a%FF%00b", true},
      {"/a-b._~/!$&'()*+,;=/:@/", true},
      {"//a//", true},
      {"", true},
      {"/a%2", false},
      {"/a%g0", false},
      {"/a\xff", false},
      {"/a\x80"
       "b",
       false},
      {"/a\x01", false},
      {std::string_view("/a\0b", 4), false},
      {"/a\x7f", false},
      {"/a b", false},
      {"/a\tb", false},
      {"/a#f", false},
      {"/a?", false},  // the query is split off before
      {"/\"a\"", false},
      {"/<a>", false},
      {"/a\\b", false},
      {"/a^b", false},
      {"/a`b", false},
      {"/{a}", false},
      {"/a|b", false},
      {"/[a]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPath(c.Path), c.Ok) << c.Path;
}

TEST(DecodeTest, SegmentEqualsComparesDecodedText) {
  EXPECT_TRUE(SegmentEquals("check", "check"));
  EXPECT_TRUE(SegmentEquals("ch%65ck", "check"));
  EXPECT_TRUE(SegmentEquals("a%2Fb", "a/b"));
  EXPECT_TRUE(SegmentEquals("a+b", "a+b"));  // '+' is not a space in a path
  // A mismatch in length has to be found in both directions: here the raw text decodes to 4
  // characters against 5, and in the next line to 6.
  EXPECT_FALSE(SegmentEquals("ch%65c", "check"));
  EXPECT_FALSE(SegmentEquals("ch%65ckx", "check"));
  EXPECT_FALSE(SegmentEquals("", "check"));
}

TEST(DecodeTest, ParseQuery) {
  struct Case {
    std::string_view Raw;
    Pairs Want;
  };
  // In "k%20ey=v=w" the split happens at the first '=', before decoding, which gives "k ey" and
  // "v=w". A name without '=' is kept with an empty value, and an empty name is kept as well; only
  // an empty pair or a bad escape leaves an entry out.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"token=x+y%2Bz", {{"token", "x y+z"}}},
      {"k%20ey=v=w", {{"k ey", "v=w"}}},  // value after the first '='
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"=v", {{"", "v"}}},
      {"bad=%zz&good=1", {{"good", "1"}}},  // a pair with a bad escape is skipped
      {"b%x=1&c=%4", {}},                   // in the name or at the end, too
      {"a=1;b=2", {{"a", "1;b=2"}}},        // only '&' separates
      {"u=%E7%99%BB%E5%BD%95", {{"u", "登录"}}},
  };
  for (const Case& c : cases) {
    std::vector<KeyValue> out;
    // Holds decoded text that `out` points to, so it has to live until Owned has copied the pairs.
    std::string storage;
    ParseQuery(c.Raw, out, storage);
    EXPECT_EQ(Owned(out), c.Want) << c.Raw;
  }
}

TEST(DecodeTest, DecodedViewsStayValidForManyPairs) {
  std::string raw;
  // The keys need no decoding and stay views into `raw`, while each value goes into storage as 3
  // bytes, 600 in total. Growing the string step by step would move it and leave earlier values
  // dangling. The trailing '&' must not add another pair.
  for (int i = 0; i < 200; ++i) raw += "k" + std::to_string(i) + "=a%20b&";
  std::vector<KeyValue> out;
  std::string storage;
  ParseQuery(raw, out, storage);
  ASSERT_EQ(out.size(), 200u);
  // Read back only after the whole parse, when any move of the storage would already have
  // happened.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(out[static_cast<size_t>(i)].Key, "k" + std::to_string(i));
    EXPECT_EQ(out[static_cast<size_t>(i)].Value, "a b");
  }
}

TEST(DecodeTest, FindCookie) {
  struct Case {
    std::string_view Header;
    std::string_view Name;
    bool Found;
    std::string_view Want;
  };
  // The value is compared as raw text, with only a surrounding pair of quotes removed. A single
  // quote character is too short to be such a pair and stays. An empty value still counts as
  // found, unlike a missing cookie.
  const Case cases[] = {
      {"token=abc", "token", true, "abc"},
      {"a=1; token=abc; b=2", "token", true, "abc"},
      {"a=1;token=abc", "token", true, "abc"},
      {"token=first; token=second", "token", true, "first"},
      {"token; token=real", "token", true, "real"},  // no '=': skipped
      {"=x; token=real", "token", true, "real"},     // empty name: skipped
      {"token=\"quoted\"", "token", true, "quoted"},
      {"token=\"", "token", true, "\""},
      {"token=", "token", true, ""},
      {"Token=abc", "token", false, ""},  // names are case-sensitive
      {"tokenx=abc", "token", false, ""},
      {"", "token", false, ""},
  };
  for (const Case& c : cases) {
    std::string_view value;
    EXPECT_EQ(FindCookie(c.Header, c.Name, value), c.Found) << c.Header;
    if (c.Found) {
      EXPECT_EQ(value, c.Want) << c.Header;
    }
  }
}

TEST(DecodeTest, QueryEscapeRoundTrips) {
  std::string out;
  AppendQueryEscaped(out, "a b+c/é;=");
  // The plus must be written as %2B, because a bare '+' would come back as a space. The 'é' is two
  // bytes in UTF-8 and so gives two escapes, %C3%A9.
  EXPECT_EQ(out, "a+b%2Bc%2F%C3%A9%3B%3D");
  std::string back;
  ASSERT_TRUE(AppendUnescaped(out, true, back));
  EXPECT_EQ(back, "a b+c/é;=");
}

TEST(DecodeTest, ContentTypeParts) {
  EXPECT_EQ(MediaType(" multipart/form-data ; boundary=x"), "multipart/form-data");
  EXPECT_EQ(MediaType("application/x-www-form-urlencoded"), "application/x-www-form-urlencoded");
  struct Case {
    std::string_view ContentType;
    std::string_view Want;
  };
  // Semicolons inside quotes belong to the value, both in the boundary itself and in a parameter
  // before it. An absent boundary and one with an open quote both read as empty, which
  // ParseMultipart refuses.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data; BOUNDARY=abc", "abc"},
      {"multipart/form-data; boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; boundary=abc; x=y", "abc"},
      {"multipart/form-data; charset=\"x;y\"; boundary=abc", "abc"},
      {"multipart/form-data; flag; boundary=abc", "abc"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=\"unterminated", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentTypeParam(c.ContentType, "boundary"), c.Want) << c.ContentType;
  }
}

TEST(DecodeTest, Multipart) {
  // Covers in one body a plain field, a file, a header in other letter case with an unquoted name,
  // an escaped quote, an empty value and a repeated name. The line break before each delimiter
  // belongs to the delimiter, not to the content.
  const std::string ok =
      "--XX\r\n"
      "Content-Disposition: form-data; name=\"user_id\"\r\n"
      "\r\n"
      "1000\r\n"
      "--XX\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "file body\r\n"
      "--XX\r\n"
      "content-disposition: FORM-DATA; NAME=multi\r\n"
      "\r\n"
      "line1\r\nline2\r\n"
      "--XX\r\n"
      "Content-Disposition: form-data; name=\"q\\\"uote\"\r\n"
      "\r\n"
      "\r\n"
      "--XX\r\n"
      "Content-Disposition: form-data; name=\"user_id\"\r\n"
      "\r\n"
      "second\r\n"
      "--XX--\r\n";
  // The file part is missing and the repeated user_id is kept in its place at the end.
  // "line1\r\nline2" keeps its inner line break but not the last one. The field with the escaped
  // quote has an empty value, as its content is only the delimiter's own line break.
  const Pairs okFields = {
      {"user_id", "1000"}, {"multi", "line1\r\nline2"}, {"q\"uote", ""}, {"user_id", "second"}};
  struct Case {
    const char* Name;
    std::string Body;
    std::string_view Boundary;
    bool Parsed;
    Pairs Want;
  };
  // Parts without a usable name are left out and the body still counts as parsed. A structural
  // fault, such as a missing close or a header line without a colon, gives false and no pairs,
  // even when an earlier part was complete.
  const Case cases[] = {
      {"fields, files skipped", ok, "XX", true, okFields},
      {"preamble and epilogue", "junk\r\n" + ok + "epilogue", "XX", true, okFields},
      {"parts without a usable name",
       "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b\r\nContent-Disposition: form-data\r\n\r\n"
       "y\r\n--b\r\nContent-Disposition: attachment; name=z\r\n\r\nz\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"\"\r\n\r\nw\r\n--b--",
       "b",
       true,
       {}},
      {"only the close", "--b--", "b", true, {}},
      {"no closing delimiter",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n",
       "b",
       false,
       {}},
      {"truncated part header", "--b\r\nContent-Disposition: form-data; name=a", "b", false, {}},
      {"header line without colon", "--b\r\nbogus\r\n\r\n1\r\n--b--", "b", false, {}},
      {"garbage after delimiter", "--bxyz\r\n\r\n1\r\n--b--", "b", false, {}},
      {"fields before a broken part are dropped too",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--b\r\nbroken",
       "b",
       false,
       {}},
      {"wrong boundary", ok, "YY", false, {}},
      {"empty boundary", ok, "", false, {}},
      {"empty body", "", "b", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<KeyValue> out;
    std::string storage;
    // Content views point into c.Body, which lives in the table, and unescaped names may point
    // into storage. Both outlive the copy made on the next line.
    EXPECT_EQ(ParseMultipart(c.Body, c.Boundary, out, storage), c.Parsed) << c.Name;
    EXPECT_EQ(Owned(out), c.Want) << c.Name;
  }
}

}  // namespace
}  // namespace veltra::platform::http
