/*
 * Checks string escaping, the streaming writer, sorted-object encoding and the decoders by
 * comparing whole outputs with expected texts. Escaping is also held against two independent
 * readings: the arithmetic UTF-8 reader below says what the bytes should become, and the nlohmann
 * parser says what the written JSON means. The decoding tests hand DecodeObject pointers into a
 * fresh Record and then look at which fields changed. Their inputs fall on both sides of the line
 * between the short flat decoder and the general parser, since both must give the same result.
 */
#include "veltra/platform/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "veltra/base/decimal.h"

namespace veltra::platform::json {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts from an empty buffer, so the result is exactly what AppendString wrote, quotes included.
std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// An independent reading of "replace every byte that is not part of a valid
// UTF-8 sequence with U+FFFD": decode the code point arithmetically, then
// reject overlong forms, surrogates and values above U+10FFFF.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    } else if ((b0 >> 5) == 0x6) {
      // This looser test also lets C0 and C1 through as two-byte leads. Their code points come out
      // below 0x80, so the minimum check further down rejects them.
      len = 2, cp = b0 & 0x1F;
    } else if ((b0 >> 4) == 0xE) {
      len = 3, cp = b0 & 0x0F;
    } else if ((b0 >> 3) == 0x1E) {
      // F5 to F7 match here too, and are rejected later because their code points exceed 0x10FFFF.
      // Continuation bytes and F8 to FF match no branch and keep len at 0.
      len = 4, cp = b0 & 0x07;
    }
    // The length test comes before the loop, so a sequence cut off by the end of the input is
    // refused without reading past it.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b >> 6) == 0x2;
      // Each continuation byte adds six low bits. For C3 A9, cp starts as 3 and becomes (3 << 6) |
      // 0x29 = 0xE9.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by len: the smallest code point that needs that many bytes. E0 9F BF decodes to
    // 0x7FF, below 0x800, so it is overlong. Entries 0 and 1 are filler, because len 0 has already
    // made ok false and ASCII never gets this far.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // One replacement per byte, not per broken sequence: after a failure the scan moves on by a
      // single byte and tries again. E4 B8 followed by "z" therefore gives two U+FFFD and then
      // "z", which is the count AppendString must match.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// parse throws on text that is not JSON and get throws on a value that is not a string, so a
// malformed result fails the calling test instead of comparing unequal quietly.
std::string Decoded(const std::string& jsonText) {
  return nlohmann::json::parse(jsonText).get<std::string>();
}

// A macro rather than a constant so that it joins neighbouring literals at compile time. Keeping
// it a separate literal also ends the hex escape: a "b" written directly after \xBD would be read
// as another hex digit.
#define VELTRA_FFFD "\xEF\xBF\xBD"

// The input is a std::string because it may hold NUL bytes, which a plain C string would cut
// short. The control-byte case passes its length, 32, for that reason.
struct StringCase {
  const char* Name;
  std::string In;
  std::string Out;  // the JSON text, quotes included
};

TEST(AppendStringTest, TrickyStrings) {
  const StringCase cases[] = {
      {"empty", "", R"("")"},
      {"plain ascii", "hello world /:", R"("hello world /:")"},
      {"control bytes",
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                   "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                   32),
       R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
       R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c)"
       R"(\u001d\u001e\u001f")"},
      {"delete is kept", "a\x7f", "\"a\x7f\""},
      {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"less than", "<", R"("\u003c")"},
      {"greater than", ">", R"("\u003e")"},
      {"ampersand", "&", R"("\u0026")"},
      {"html", "<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"neighbours of the separators", "\u2027\u202a", "\"\u2027\u202a\""},
      {"two-byte", "caf\u00e9", "\"caf\u00e9\""},
      {"three-byte", "\u4e2d\u6587", "\"\u4e2d\u6587\""},
      {"four-byte", "\U0001F600 \U0010FFFF", "\"\U0001F600 \U0010FFFF\""},
      {"replacement character itself", "\uFFFD", "\"\uFFFD\""},
      {"smallest three- and four-byte forms", "\u0800\U00010000", "\"\u0800\U00010000\""},
      {"last before surrogates", "\uD7FF", "\"\uD7FF\""},
      {"overlong two-byte", "\xC0\x80", "\"" VELTRA_FFFD VELTRA_FFFD "\""},
      {"overlong two-byte C1", "\xC1\xBF", "\"" VELTRA_FFFD VELTRA_FFFD "\""},
      {"overlong three-byte", "\xE0\x80\x80", "\"" VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD "\""},
      {"overlong three-byte boundary", "\xE0\x9F\xBF",
       "\"" VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD "\""},
      {"overlong four-byte", "\xF0\x80\x80\x80",
       "\"" VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD "\""},
      {"truncated alone", "\xE4\xB8", "\"" VELTRA_FFFD VELTRA_FFFD "\""},
      {"truncated at end", "ab\xE4\xB8", "\"ab" VELTRA_FFFD VELTRA_FFFD "\""},
      {"truncated before ascii", "\xE4\xB8z", "\"" VELTRA_FFFD VELTRA_FFFD "z\""},
      {"truncated before a full character", "\xE4\xB8\xE4\xB8\xAD",
       "\"" VELTRA_FFFD VELTRA_FFFD "\u4e2d\""},
      {"truncated four-byte", "\xF0\x9F\x98", "\"" VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD "\""},
      {"surrogate high", "\xED\xA0\x80", "\"" VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD "\""},
      {"surrogate low", "\xED\xBF\xBF", "\"" VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD "\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "\"" VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD "\""},
      {"bytes F5 to FF", "\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF",
       "\"" VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD
           VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD VELTRA_FFFD "\""},
      {"lone continuation bytes",
       "a\x80"
       "b\xBF",
       "\"a" VELTRA_FFFD "b" VELTRA_FFFD "\""},
      {"escape after invalid byte", "\xFF<", "\"" VELTRA_FFFD "\\u003c\""},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Quote(c.In), c.Out);
    // Decodes the expected text, not the produced one, so the table itself is checked against the
    // independent UTF-8 reading. A wrong expectation cannot pass just because AppendString agrees
    // with it.
    EXPECT_EQ(Decoded(c.Out), ReplaceInvalidUtf8(c.In));
  }
}

// Whatever bytes go in, the text is JSON that decodes to the input with
// each invalid byte replaced.
TEST(AppendStringTest, AnyBytesDecodeToTheSanitizedInput) {
  // Bytes that start, continue or break sequences, plus escapes.
  const unsigned char alphabet[] = {0x00, 0x1f, '"',  '\\', '<',  '>',  '&',  'a',  0x7f,
                                    0x80, 0xA0, 0xA8, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE2,
                                    0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0x9F, 0x8F, 0x90};
  // The fixed seed gives the same engine output on each run, so a failing round can be reproduced.
  std::mt19937 rng(12345);
  // The bounds are inclusive, hence the minus one. The alphabet holds single bytes, so its sizeof
  // is also its element count.
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
  // Lengths from 0 to 12 cover the empty string and leave room for several sequences in a row,
  // whole or cut short.
  std::uniform_int_distribution<size_t> length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    for (size_t n = length(rng); n > 0; --n) in.push_back(static_cast<char>(alphabet[pick(rng)]));
    const std::string out = Quote(in);
    ASSERT_EQ(Decoded(out), ReplaceInvalidUtf8(in)) << testing::PrintToString(in);
  }
}

TEST(IsValidUTF8Test, TrueExactlyWhenNothingIsReplaced) {
  const std::string cases[] = {
      "",         "plain", "\xc3\xa9",     "\xe2\x80\xa8",       "\xf0\x9f\x98\x80",
      "\xff",     "\x80",  "\xc0\xaf",     "\xed\xa0\x80",       "\xf4\x90\x80\x80",
      "\xe4\xbd", "a\xc3", "\xef\xbf\xbd", std::string("\0", 1), "\xf4\x8f\xbf\xbf",
  };
  for (const std::string& s : cases) {
    std::string written;
    AppendString(written, s);
    // U+FFFD in the output proves a replacement only if the input had none, which is why the valid
    // input EF BF BD counts as not replaced. The formula needs cases that never mix a genuine
    // U+FFFD with an invalid byte.
    const bool replaced = written.find("\xEF\xBF\xBD") != std::string::npos &&
                          s.find("\xEF\xBF\xBD") == std::string::npos;
    EXPECT_EQ(IsValidUTF8(s), !replaced) << ::testing::PrintToString(s);
  }
}

TEST(AppendStringTest, AppendsToWhatIsThere) {
  std::string out = "x=";
  AppendString(out, "y");
  base::AppendDecimal(out, int64_t{-7});
  EXPECT_EQ(out, R"(x="y"-7)");
}

TEST(WriterTest, PlacesCommasAndNests) {
  std::string out;
  Writer w(out);
  // The chain covers the comma rules: none after a key or an opening bracket, one after a finished
  // value, including an empty object or array. The key "f\n" needs an escape, so it leaves the
  // one-step append and takes the path that writes comma, string and colon separately.
  w.BeginObject()
      .Key("a")
      .Int(1)
      .Key("b")
      .BeginArray()
      .Int(-2)
      .String("x<")
      .Bool(true)
      .Bool(false)
      .Null()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("c")
      .BeginObject()
      .Key("d")
      .Uint(std::numeric_limits<uint64_t>::max())
      .EndObject()
      .Key("e")
      .BeginObject()
      .Key("raw")
      .BeginArray()
      .Int(1)
      .Int(2)
      .EndArray()
      .EndObject()
      .Key("f\n")
      .String("")
      .EndObject();
  EXPECT_EQ(out, R"({"a":1,"b":[-2,"x\u003c",true,false,null,{},[]],)"
                 R"("c":{"d":18446744073709551615},"e":{"raw":[1,2]},"f\n":""})");
  EXPECT_TRUE(Validate(out).has_value());
}

TEST(WriterTest, NumbersInTheirShortestForm) {
  const struct {
    double In;
    const char* Out;
  } cases[] = {
      {1.5, "1.5"},
      {100.0, "100"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
  };
  // The values sit on both sides of the switch to exponent form: 1e-6 and 1e20 stay plain, 1e-7
  // and 1e21 do not. Negative zero equals zero when compared as a double, so its sign is checked
  // by the text alone.
  for (const auto& c : cases) {
    std::string out;
    Writer(out).Double(c.In);
    EXPECT_EQ(out, c.Out) << c.In;
    EXPECT_EQ(nlohmann::json::parse(out).get<double>(), c.In) << out;
  }
  std::string out;
  // Float must pick the shortest digits for single precision: 0.1f gives "0.1", whereas widened to
  // double first it would give 0.10000000149011612.
  Writer(out).BeginArray().Float(0.1f).Float(1e21f).Float(3.0f).EndArray();
  EXPECT_EQ(out, "[0.1,1e+21,3]");
  EXPECT_FALSE(IsFinite(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(IsFinite(-std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(IsFinite(std::numeric_limits<double>::max()));
}

TEST(EncodeSortedObjectTest, SortsByKeyBytes) {
  // Held in a named, mutable vector because encoding sorts the caller's members in place, which is
  // checked below.
  std::vector<Member> members = {
      {"b", int64_t{2}},  {"ab", "x"}, {"\xC3\xA9", "e"},
      {"a", int64_t{-1}}, {"Z", "&"},  {"", int64_t{0}},
  };
  // Keys compare as unsigned bytes: the empty key, then "Z" (5A), "a" (61), "ab", "b", and last
  // the key starting with C3. The tail is an ordinary literal because a raw one would not turn
  // \xC3 into a byte.
  EXPECT_EQ(EncodeSortedObject(members), R"({"":0,"Z":"\u0026","a":-1,"ab":"x","b":2,)"
                                         "\"\xC3\xA9\":\"e\"}");
  EXPECT_EQ(members.front().first, "");  // sorted in place
  EXPECT_EQ(EncodeSortedObject({}), "{}");
}

// The record the login manager keeps per token.
struct Record {
  // The defaults are values the tests' inputs do not supply, so a field still holding "unset" or
  // -1 was left alone by the decoder.
  std::string LoginId = "unset";
  std::string Device = "unset";
  int64_t CreateTime = -1;
  int64_t ActiveTime = -1;

  // The returned fields point into this record, so it must stay alive and in place while they are
  // used. The tests pass the vector as a temporary, which lasts until the DecodeObject call has
  // finished.
  std::vector<Field> Fields() {
    return {{"loginId", &LoginId},
            {"device", &Device},
            {"createTime", &CreateTime},
            {"activeTime", &ActiveTime}};
  }
};

TEST(DecodeObjectTest, FillsNamedFields) {
  Record r;
  // The escapes in "device" make the flat decoder decline, so the general parser fills this
  // record. The last number is the largest int64_t, the highest value the unsigned callback still
  // accepts.
  ASSERT_TRUE(
      DecodeObject(R"({"loginId":"1000","device":"pc \u003c\u00e9","createTime":1700000000,)"
                   R"("activeTime":9223372036854775807})",
                   r.Fields())
          .has_value());
  EXPECT_EQ(r.LoginId, "1000");
  EXPECT_EQ(r.Device, "pc <\u00e9");
  EXPECT_EQ(r.CreateTime, 1700000000);
  EXPECT_EQ(r.ActiveTime, std::numeric_limits<int64_t>::max());
}

TEST(DecodeObjectTest, MissingAndNullLeaveTargetsAlone) {
  Record r;
  // The smallest int64_t has 19 digits, one more than the flat decoder takes, so this text goes
  // through the general parser. The "{}" below stays on the flat path.
  ASSERT_TRUE(
      DecodeObject(R"({"device":null,"createTime":-9223372036854775808})", r.Fields()).has_value());
  EXPECT_EQ(r.LoginId, "unset");
  EXPECT_EQ(r.Device, "unset");
  EXPECT_EQ(r.CreateTime, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.ActiveTime, -1);

  Record empty;
  ASSERT_TRUE(DecodeObject("{}", empty.Fields()).has_value());
  EXPECT_EQ(empty.LoginId, "unset");
}

TEST(DecodeObjectTest, IgnoresUnknownMembersAtAnyDepth) {
  Record r;
  // Names are looked up at depth 1 alone, so the inner "loginId", "device" and "createTime" must
  // neither fill a target nor raise a kind mismatch, as the string "no" would for an integer
  // field.
  ASSERT_TRUE(
      DecodeObject(R"({"tag":"t","x":{"loginId":"inner","y":[1,{"device":2},[[]]]},)"
                   R"("arr":[{"createTime":"no"}],"f":1.5,"b":true,"n":null,"loginId":"outer"})",
                   r.Fields())
          .has_value());
  EXPECT_EQ(r.LoginId, "outer");
  EXPECT_EQ(r.Device, "unset");
  EXPECT_EQ(r.CreateTime, -1);
}

TEST(DecodeObjectTest, LastDuplicateWins) {
  Record r;
  // This text qualifies for the flat decoder, which queues named values and assigns them in order,
  // so the later duplicate overwrites the earlier one.
  ASSERT_TRUE(
      DecodeObject(R"({"loginId":"a","loginId":"b","createTime":1,"createTime":2})", r.Fields())
          .has_value());
  EXPECT_EQ(r.LoginId, "b");
  EXPECT_EQ(r.CreateTime, 2);
}

// Flat records are decoded on a short path; at its edges (and past them, on
// the general parser) the targets end as the parser's own reading says.
TEST(DecodeObjectTest, FlatRecordsReadAsTheParserReadsThem) {
  // Twenty integers and one string make 21 named values, more than the 16 the flat decoder can
  // hold. It gives up before assigning, and the general parser must still end with createTime 19
  // and loginId "last".
  std::string manyDuplicates = "{";
  for (int i = 0; i < 20; ++i) manyDuplicates += "\"createTime\":" + std::to_string(i) + ",";
  manyDuplicates += "\"loginId\":\"last\"}";
  // The cases straddle the flat decoder's limits: 18 digits are taken and 19 are not. "-0",
  // escapes, bytes from 7F up, spaces and booleans are also handed on to the general parser.
  const std::string cases[] = {
      R"({"loginId":"u-1","device":"default","createTime":1700000000,"activeTime":1700000001})",
      R"({"loginId":"","device":"","createTime":0,"activeTime":-7})",
      R"({"createTime":999999999999999999,"activeTime":-999999999999999999})",
      R"({"createTime":1000000000000000000,"activeTime":-1000000000000000000})",
      R"({"createTime":-0,"activeTime":0})",
      R"({"loginId":"a\"b","device":"\u0041"})",
      "{\"loginId\":\"del\x7f\",\"device\":\"\xC3\xA9\"}",
      R"({ "loginId" : "spaced" , "createTime" : 5 })",
      R"({"loginId":null,"device":"d","tag":"t","n":null,"x":12})",
      R"({"loginId":"x","b":true,"createTime":3})",
      manyDuplicates,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const nlohmann::json parsed = nlohmann::json::parse(text);
    // Answers false for a member that is absent or of another kind. A null thus leaves the
    // expected record at its defaults, as decoding must, and is never converted to a string or
    // number, which would throw.
    const auto has = [&](const char* name, bool (nlohmann::json::*kind)() const) {
      const auto m = parsed.find(name);
      return m != parsed.end() && ((*m).*kind)();
    };
    Record want;
    if (has("loginId", &nlohmann::json::is_string)) want.LoginId = parsed.at("loginId");
    if (has("device", &nlohmann::json::is_string)) want.Device = parsed.at("device");
    if (has("createTime", &nlohmann::json::is_number)) want.CreateTime = parsed.at("createTime");
    if (has("activeTime", &nlohmann::json::is_number)) want.ActiveTime = parsed.at("activeTime");
    Record r;
    ASSERT_TRUE(DecodeObject(text, r.Fields()).has_value());
    EXPECT_EQ(r.LoginId, want.LoginId);
    EXPECT_EQ(r.Device, want.Device);
    EXPECT_EQ(r.CreateTime, want.CreateTime);
    EXPECT_EQ(r.ActiveTime, want.ActiveTime);
  }
}

// Error is the complete message, compared for equality, so a change of wording in the decoder has
// to be repeated here.
struct ErrorCase {
  const char* Text;
  const char* Error;
};

TEST(DecodeObjectTest, KindMismatches) {
  // Integer targets go by spelling, not value: 1.0 and 1e3 are refused. The two out-of-range
  // numbers fail differently because 9223372036854775808 still fits an unsigned 64-bit integer and
  // gets the range message, while -9223372036854775809 fits no integer type, arrives as a float
  // and is quoted as written.
  const ErrorCase cases[] = {
      {R"({"createTime":"1"})", R"(member "createTime" must be an integer, found a string)"},
      {R"({"createTime":1.5})", R"(member "createTime" must be an integer, found 1.5)"},
      {R"({"createTime":1.0})", R"(member "createTime" must be an integer, found 1.0)"},
      {R"({"createTime":1e3})", R"(member "createTime" must be an integer, found 1e3)"},
      {R"({"createTime":9223372036854775808})",
       R"(member "createTime" is out of the 64-bit integer range: 9223372036854775808)"},
      {R"({"createTime":-9223372036854775809})",
       R"(member "createTime" must be an integer, found -9223372036854775809)"},
      {R"({"createTime":true})", R"(member "createTime" must be an integer, found a boolean)"},
      {R"({"createTime":{}})", R"(member "createTime" must be an integer, found an object)"},
      {R"({"loginId":1})", R"(member "loginId" must be a string, found an integer)"},
      {R"({"loginId":-1})", R"(member "loginId" must be a string, found an integer)"},
      {R"({"loginId":0.5})", R"(member "loginId" must be a string, found a number)"},
      {R"({"loginId":false})", R"(member "loginId" must be a string, found a boolean)"},
      {R"({"loginId":["a"]})", R"(member "loginId" must be a string, found an array)"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.Text);
    Record r;
    auto s = DecodeObject(c.Text, r.Fields());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.Error);
  }
}

TEST(DecodeObjectTest, NonObjects) {
  // The second case must fail at the opening bracket; otherwise the object inside the array would
  // be taken for the top-level one and fill loginId.
  const ErrorCase cases[] = {
      {"[]", "expected a json object, found an array"},
      {R"([{"loginId":"x"}])", "expected a json object, found an array"},
      {"1", "expected a json object, found an integer"},
      {"-1", "expected a json object, found an integer"},
      {"1.5", "expected a json object, found a number"},
      {R"("s")", "expected a json object, found a string"},
      {"null", "expected a json object, found null"},
      {"true", "expected a json object, found a boolean"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.Text);
    Record r;
    auto s = DecodeObject(c.Text, r.Fields());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.Error);
  }
}

// Malformed text fails with the parser's own message, for the decoder and
// for Validate alike.
TEST(DecodeObjectTest, MalformedTextGivesTheParserMessage) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"loginId":})",
      R"({"loginId":"a",})",
      R"({"loginId":"a"} x)",
      R"({"loginId":"a"}{})",
      R"({loginId:"a"})",
      R"({"loginId":"a\x"})",
      "{\"loginId\":\"\xFF\"}",
      "{\"loginId\":\"a\nb\"}",
      R"({"x":[1,2})",
      R"({"x":01})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::string expected;
    // The expected message is taken from the parser at run time, so the test does not depend on
    // its exact wording, apart from the prefix checked below. If the parser accepts a case, FAIL
    // ends the whole test.
    try {
      nlohmann::json parsed = nlohmann::json::parse(text);
      FAIL() << "parser accepted it";
    } catch (const nlohmann::json::parse_error& e) {
      expected = e.what();
    }
    Record r;
    // The record is not inspected after a failure: the general parser's handler stores values as
    // it meets them, so with a trailing comma after "a" loginId is already set when the error
    // appears.
    auto s = DecodeObject(text, r.Fields());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), expected);
    EXPECT_THAT(s.error().Text(), StartsWith("[json.exception.parse_error"));
    auto v = Validate(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(), expected);
  }
}

TEST(ValidateTest, AcceptsAnyJson) {
  // Unlike DecodeObject, Validate takes scalars and arrays at the top level.
  for (const char* text : {"null", "0", "-1.5e-3", R"("a\u2028")", "[]", R"([1,[2,{"a":null}]])",
                           R"({"a":{"b":[true,false]}})", " {} "}) {
    EXPECT_TRUE(Validate(text).has_value()) << text;
  }
  EXPECT_THAT(Validate("[1,]").error().Text(), HasSubstr("syntax error"));
}

}  // namespace
}  // namespace veltra::platform::json
