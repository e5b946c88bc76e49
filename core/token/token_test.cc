/*
 * Checks the generator's output against fixed expectations and against values recomputed with
 * OpenSSL and nlohmann::json. The fixture supplies a config, a manual clock and a generator over
 * the system source; `over` swaps in a scripted source when the random bytes must be known. For
 * JWTs, `Split` takes a token apart, `SignedWith` recomputes its signature, and `Sign` builds
 * tokens for the validator to judge. Tests change the shared config between calls, and the
 * fallback secret lives for the whole process, so `SetUp` sets it again before each fixture test.
 */
#include "veltra/core/token/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "veltra/platform/random/testing/sources.h"

namespace veltra::core::token {
namespace {

using platform::clock::ManualClock;

constexpr std::string_view kBase64UrlChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
using platform::random::testing::ScriptedSource;

constexpr std::string_view kTikChars =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kLowerHex = "0123456789abcdef";
// The units differ visibly, 1700000000 seconds against 1700000000123 millis and the full nanos, so
// a mix-up between them shows.
constexpr int64_t kNowNanos = 1'700'000'000'123'456'789;  // 2023-11-14T22:13:20.123456789Z

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

bool OnlyFrom(std::string_view text, std::string_view alphabet) {
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

// --- independent helpers over OpenSSL, so the checks do not reuse the code
// under test ---

std::string OpenSslBase64Url(std::span<const uint8_t> data, bool pad) {
  // `EVP_EncodeBlock` writes four characters for each started group of three bytes plus a NUL,
  // which the extra byte holds: 16 bytes need 24 + 1.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(n);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  // Empty text works too: `npos + 1` is 0, and erasing from there leaves it empty.
  if (!pad) out.erase(out.find_last_not_of('=') + 1);
  return out;
}

std::string OpenSslDecodeBase64Url(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  // Restores the padding OpenSSL expects: 36 characters need none, 43 need one and 22 need two.
  const size_t fill = (4 - text.size() % 4) % 4;
  text.append(fill, '=');
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << text;
  // `EVP_DecodeBlock` counts padding as zero bytes, so these come off: 43 characters plus one fill
  // decode to 33 bytes, of which 32 are kept.
  out.resize(std::max(0, n) - fill);
  return out;
}

std::string OpenSslHmac(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC sets `len` to the 32 bytes SHA-256 yields; `mac` is sized for the longest digest OpenSSL
  // has.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return OpenSslBase64Url({mac, len}, false);
}

std::string OpenSslSha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char b : d) {
    out.push_back(kLowerHex[b >> 4]);
    out.push_back(kLowerHex[b & 15]);
  }
  return out;
}

struct Jwt {
  std::string Header, Claims, Signature;  // segments as sent
  std::string HeaderJson, ClaimsJson;     // decoded
};

Jwt Split(const std::string& token) {
  Jwt j;
  const size_t a = token.find('.');
  const size_t b = token.find('.', a + 1);
  // Fatal assertions need a void function, so this one can only record the failure and go on.
  EXPECT_NE(b, std::string::npos) << token;
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
  j.Header = token.substr(0, a);
  j.Claims = token.substr(a + 1, b - a - 1);
  j.Signature = token.substr(b + 1);
  j.HeaderJson = OpenSslDecodeBase64Url(j.Header);
  j.ClaimsJson = OpenSslDecodeBase64Url(j.Claims);
  return j;
}

bool SignedWith(const Jwt& j, std::string_view key) {
  // Works on the segments as sent, so a difference in encoding cannot hide behind equal JSON.
  return j.Signature == OpenSslHmac(key, j.Header + "." + j.Claims);
}

// Re-signs `header.claims` with `key`, as a forger holding the key would.
std::string Sign(const std::string& headerJson, const std::string& claimsJson,
                 std::string_view key) {
  // The JSON is taken as given, so callers can pass malformed claims or another header with a
  // matching signature.
  const auto b64 = [](const std::string& s) {
    return OpenSslBase64Url({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, false);
  };
  std::string input = b64(headerJson) + "." + b64(claimsJson);
  return input + "." + OpenSslHmac(key, input);
}

void ExpectUUID(const std::string& t) {
  // Fatal, because the checks below index up to position 23.
  ASSERT_EQ(t.size(), 36u) << t;
  for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(t[i], '-') << t;
  EXPECT_EQ(t[14], '4') << t;
  // Position 19 opens the fourth group; the variant bits 10 leave only 8, 9, a or b as its digit.
  EXPECT_NE(std::string_view("89ab").find(t[19]), std::string_view::npos) << t;
  std::string digits = t;
  std::erase(digits, '-');
  EXPECT_EQ(digits.size(), 32u) << t;
  EXPECT_TRUE(OnlyFrom(digits, kLowerHex)) << t;
}

constexpr char kFallback[] = "fallback-secret-18";  // 18 characters

class TokenTest : public ::testing::Test {
 protected:
  // The secret is shared by the process, so a test that replaces it would otherwise affect the
  // next one.
  void SetUp() override { ASSERT_TRUE(SetFallbackSecret(kFallback)); }

  // A token in `style` from a generator over the system random source.
  std::string make(std::string_view style, std::string_view login = "1000",
                   std::string_view device = "web") {
    config_->TokenStyle = std::string(style);
    auto t = generator_->Generate(login, device);
    EXPECT_TRUE(t) << style << ": " << t.error().Text();
    return t.value_or("");
  }

  // A generator over `source` sharing this test's config and clock.
  std::shared_ptr<Generator> over(std::shared_ptr<platform::random::Source> source) {
    return NewGenerator(config_, {clock_, std::move(source)});
  }

  // Members initialize in declaration order, and `generator_` is built from the two above it, so
  // it must stay last.
  std::shared_ptr<config::Config> config_ = config::DefaultConfig();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNowNanos);
  std::shared_ptr<Generator> generator_ =
      NewGenerator(config_, {clock_, platform::random::SystemSource()});
};

TEST_F(TokenTest, EveryStyleHasItsLengthAndAlphabet) {
  struct Case {
    std::string_view Style;
    size_t Length;
    std::string_view Alphabet;
  };
  const Case cases[] = {
      {"simple", 16, kBase64UrlChars},   {"random32", 32, kBase64UrlChars},
      {"random64", 64, kBase64UrlChars}, {"random128", 128, kBase64UrlChars},
      {"hash", 64, kLowerHex},           {"tik", 11, kTikChars},
  };
  for (const Case& c : cases) {
    std::set<std::string> seen;
    // Two hundred draws catch a constant or short random part; even the shortest text, 11
    // characters of 62, has about 65 bits, so a chance repeat is out of the question.
    for (int i = 0; i < 200; ++i) {
      const std::string t = make(c.Style);
      ASSERT_EQ(t.size(), c.Length) << c.Style << ": " << t;
      ASSERT_TRUE(OnlyFrom(t, c.Alphabet)) << c.Style << ": " << t;
      seen.insert(t);
    }
    // The clock stands still during the loop, so distinct hashes owe it to the random bytes alone.
    EXPECT_EQ(seen.size(), 200u) << c.Style;
  }
  for (int i = 0; i < 200; ++i) ExpectUUID(make("uuid"));
}

TEST_F(TokenTest, SimpleStylesArePrefixesOfPaddedBase64UrlOfTheRandomBytes) {
  for (size_t n : {16, 32, 64, 128}) {
    // The script holds exactly n bytes, so drawing more than that would fail the call.
    const std::vector<uint8_t> bytes = Counting(n);
    config_->TokenStyle = n == 16 ? "simple" : "random" + std::to_string(n);
    auto t = over(std::make_shared<ScriptedSource>(bytes))->Generate("1000", "web");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, OpenSslBase64Url(bytes, true).substr(0, n));
  }
  // Bytes that end in "=" fill when encoded whole (16 bytes -> 22 chars + "==").
  config_->TokenStyle = "simple";
  auto t = over(std::make_shared<ScriptedSource>(std::vector<uint8_t>(16, 0xff)))->Generate("", "");
  ASSERT_TRUE(t);
  // All-ones bytes give six-bit groups of 63, the last base64url character, '_'.
  EXPECT_EQ(*t, "________________");
}

TEST_F(TokenTest, UUIDSetsVersionAndVariantBits) {
  struct Case {
    std::vector<uint8_t> Bytes;
    std::string_view Want;
  };
  // The extremes show that bits are both set and cleared: byte 6 goes from 00 to 40 and from ff to
  // 4f, byte 8 from 00 to 80 and from ff to bf.
  const Case cases[] = {
      {std::vector<uint8_t>(16, 0x00), "00000000-0000-4000-8000-000000000000"},
      {std::vector<uint8_t>(16, 0xff), "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {Counting(16), "00010203-0405-4607-8809-0a0b0c0d0e0f"},
  };
  config_->TokenStyle = "uuid";
  for (const Case& c : cases) {
    auto t = over(std::make_shared<ScriptedSource>(c.Bytes))->Generate("1000", "web");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.Want);
  }
}

TEST_F(TokenTest, JwtClaimsHeaderAndSignatureVerifyIndependently) {
  struct Case {
    int64_t Timeout;
    std::string_view Claims;
  };
  // The first case adds up to 1700000000 + 7200 = 1700007200. Zero and negative timeouts both
  // leave `exp` out, rather than write one already past.
  const Case cases[] = {
      {7200, R"({"device":"web","exp":1700007200,"iat":1700000000,"loginId":"1000"})"},
      {1, R"({"device":"web","exp":1700000001,"iat":1700000000,"loginId":"1000"})"},
      {0, R"({"device":"web","iat":1700000000,"loginId":"1000"})"},
      {-1, R"({"device":"web","iat":1700000000,"loginId":"1000"})"},
  };
  for (const Case& c : cases) {
    config_->Timeout = c.Timeout;
    const Jwt j = Split(make("jwt"));
    EXPECT_EQ(j.HeaderJson, R"({"alg":"HS256","typ":"JWT"})");
    // The 27 bytes of header JSON divide by three, giving 36 characters with no padding.
    EXPECT_EQ(j.Header.size(), 36u);
    EXPECT_EQ(j.ClaimsJson, c.Claims) << c.Timeout;
    EXPECT_EQ(j.Signature.size(), 43u);
    EXPECT_TRUE(SignedWith(j, kFallback)) << c.Timeout;
    const auto claims = nlohmann::json::parse(j.ClaimsJson);
    if (c.Timeout > 0) {
      EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), c.Timeout);
    } else {
      EXPECT_FALSE(claims.contains("exp"));
    }
  }
}

TEST_F(TokenTest, JwtSignsWithTheConfiguredKeyInsteadOfTheFallback) {
  config_->JwtSecretKey = "team-signing-key";
  const Jwt j = Split(make("jwt"));
  EXPECT_TRUE(SignedWith(j, "team-signing-key"));
  EXPECT_FALSE(SignedWith(j, kFallback));

  // The key is read at each call.
  config_->JwtSecretKey.clear();
  EXPECT_TRUE(SignedWith(Split(make("jwt")), kFallback));
}

TEST_F(TokenTest, JwtEscapesClaimTexts) {
  config_->Timeout = 0;
  // Covers markup characters, a quote, the separators U+2028 and U+2029, and a lone 0xff, which is
  // not valid UTF-8 and comes out as U+FFFD.
  const Jwt j = Split(make("jwt", "<a&b>\xe2\x80\xa8\"", "dev\xff\xe2\x80\xa9"));
  EXPECT_EQ(j.ClaimsJson,
            "{\"device\":\"dev\xef\xbf\xbd\\u2029\",\"iat\":1700000000,"
            "\"loginId\":\"\\u003ca\\u0026b\\u003e\\u2028\\\"\"}");
  EXPECT_TRUE(generator_->ValidateJWT(make("jwt", "", "")));
}

TEST_F(TokenTest, JwtTokensFromDifferentSecondsShareOnlyTheHeader) {
  const Jwt a = Split(make("jwt"));
  // `iat` holds whole seconds, so a smaller step might not show; the changed claims then change
  // the MAC.
  clock_->AdvanceSeconds(1);
  const Jwt b = Split(make("jwt"));
  EXPECT_EQ(a.Header, b.Header);
  EXPECT_NE(a.Claims, b.Claims);
  EXPECT_NE(a.Signature, b.Signature);
}

TEST_F(TokenTest, HashDigestsLoginDeviceNanosAndRandomHex) {
  struct Case {
    int64_t Nanos;
    std::string_view Login, Device;
    std::string_view Input;
  };
  // The second case puts the clock 1.5 seconds before the epoch, so the minus sign must appear,
  // and empty texts must still keep both colons.
  const Case cases[] = {
      {kNowNanos, "1000", "web", "1000:web:1700000000123456789:000102030405060708090a0b0c0d0e0f"},
      {-1'500'000'000, "", "", "::-1500000000:000102030405060708090a0b0c0d0e0f"},
  };
  config_->TokenStyle = "hash";
  for (const Case& c : cases) {
    clock_->SetNanos(c.Nanos);
    auto t = over(std::make_shared<ScriptedSource>(Counting(16)))->Generate(c.Login, c.Device);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, OpenSslSha256Hex(c.Input)) << c.Input;
  }
  // Same login, device and clock reading; the random part still differs.
  clock_->SetNanos(kNowNanos);
  EXPECT_NE(make("hash"), make("hash"));
}

TEST_F(TokenTest, TimestampJoinsMillisLoginAndRandomHex) {
  struct Case {
    std::string_view Login, Device, Want;
  };
  // The device does not show in the output, the 123456789 nanos past the second are cut to 123
  // millis, and an empty login leaves two underscores in a row.
  const Case cases[] = {
      {"1000", "web", "1700000000123_1000_0001020304050607"},
      {"1000", "other-device", "1700000000123_1000_0001020304050607"},
      {"", "web", "1700000000123__0001020304050607"},
  };
  config_->TokenStyle = "timestamp";
  for (const Case& c : cases) {
    auto t = over(std::make_shared<ScriptedSource>(Counting(8)))->Generate(c.Login, c.Device);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.Want);
  }
}

TEST_F(TokenTest, TikDrawsSixBitsAndRedrawsOutOfRange) {
  // 62, 63 and 0x7f (63 in its low six bits) are drawn again; 0x45 and 0xc1
  // keep their low six bits (5 and 1).
  config_->TokenStyle = "tik";
  // Fourteen bytes, less three redraws, make eleven characters: 0, 9, 10, 35, 36 and 61 hit the
  // ends of the three ranges, then 5, 1, 20, 30 and 50 give "51KUo".
  auto t = over(std::make_shared<ScriptedSource>(std::vector<uint8_t>{
                    0, 62, 63, 9, 10, 35, 36, 61, 0x7f, 0x45, 0xc1, 20, 30, 50}))
               ->Generate("1000", "web");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "09AZaz51KUo");
}

TEST_F(TokenTest, UnknownStyleNamesFallBackToUUID) {
  // Near misses in case, spacing and length: a lenient match would pick a real style here.
  for (std::string_view style : {"", "UUID", "Jwt", "JWT", "random12", "Simple", " tik", "hash "}) {
    ExpectUUID(make(style));
  }
  EXPECT_EQ(make("random128").size(), 128u);
}

TEST_F(TokenTest, StyleIsReadAtEachCall) {
  ExpectUUID(make("uuid"));
  // Set directly, without building a new generator, so a style cached in the constructor would
  // show.
  config_->TokenStyle = "tik";
  auto t = generator_->Generate("1000", "web");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 11u);
}

TEST_F(TokenTest, FailingSourceErrorIsReturnedUnchanged) {
  struct Case {
    std::string_view Style;
    size_t BytesBeforeFailure;
  };
  // 31, 127 and 7 bytes stop one short of what the style needs, so a partial fill must count as a
  // failure too.
  const Case cases[] = {
      {"simple", 0},    {"random32", 31}, {"random64", 0}, {"random128", 127}, {"hash", 0},
      {"timestamp", 7}, {"tik", 0},       {"tik", 10},  // fails on a later draw: no partial text
  };
  for (const Case& c : cases) {
    // The filler value 1 is a valid index for "tik", so ten bytes give ten characters before the
    // eleventh draw fails.
    auto source = std::make_shared<ScriptedSource>(std::vector<uint8_t>(c.BytesBeforeFailure, 1));
    config_->TokenStyle = std::string(c.Style);
    auto t = over(source)->Generate("1000", "web");
    ASSERT_FALSE(t) << c.Style << " returned " << *t;
    EXPECT_TRUE(t.error().SameAs(source->Failure())) << c.Style << ": " << t.error().Text();
  }
}

TEST_F(TokenTest, FailingSourceIsAFaultForUUIDAndUnknownStyles) {
  for (std::string_view style : {"uuid", "", "UUID"}) {
    config_->TokenStyle = std::string(style);
    auto g = over(std::make_shared<ScriptedSource>(std::vector<uint8_t>(15, 1)));
    EXPECT_THROW(g->Generate("1000", "web").IgnoreError(), base::Fault) << style;
  }
}

TEST_F(TokenTest, JwtNeedsNoRandomness) {
  config_->TokenStyle = "jwt";
  auto t = over(std::make_shared<ScriptedSource>(std::vector<uint8_t>{}))->Generate("1000", "web");
  ASSERT_TRUE(t);
  EXPECT_TRUE(SignedWith(Split(*t), kFallback));
}

TEST_F(TokenTest, FallbackSecretMustBeEighteenCharacters) {
  for (std::string bad : {"", "seventeen-chars!!", "nineteen-characters"}) {
    EXPECT_FALSE(SetFallbackSecret(bad)) << bad;
  }
  // Rejected secrets leave the previous one in place.
  EXPECT_TRUE(SignedWith(Split(make("jwt")), kFallback));

  ASSERT_TRUE(SetFallbackSecret("another-secret-18c"));
  const Jwt j = Split(make("jwt"));
  EXPECT_TRUE(SignedWith(j, "another-secret-18c"));
  EXPECT_FALSE(SignedWith(j, kFallback));
}

TEST_F(TokenTest, ValidateJWTAcceptsFreshTokens) {
  // Each timeout runs with both key sources: the empty text selects the fallback secret, the other
  // value is the configured key.
  for (int64_t timeout : {7200, 0, -1}) {
    config_->Timeout = timeout;
    for (std::string_view key : {"", "team-signing-key"}) {
      config_->JwtSecretKey = std::string(key);
      const std::string t = make("jwt");
      EXPECT_TRUE(generator_->ValidateJWT(t)) << timeout << " " << key;
    }
  }
}

TEST_F(TokenTest, ValidateJWTExpiresAtExp) {
  config_->Timeout = 60;
  const std::string t = make("jwt");
  // `exp` is 60 seconds after signing, so 59 is the last second that passes and 60 the first that
  // fails.
  clock_->AdvanceSeconds(59);
  EXPECT_TRUE(generator_->ValidateJWT(t));
  clock_->AdvanceSeconds(1);
  auto st = generator_->ValidateJWT(t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid token: expired");

  // Without exp a token stays valid.
  config_->Timeout = 0;
  const std::string forever = make("jwt");
  // The LL suffix matters: a hundred years is 3153600000 seconds, more than a 32-bit int holds.
  clock_->AdvanceSeconds(100LL * 365 * 86400);
  EXPECT_TRUE(generator_->ValidateJWT(forever));
}

TEST_F(TokenTest, ValidateJWTRejectsForgedAndMalformedTokens) {
  config_->JwtSecretKey = "team-signing-key";
  const std::string good = make("jwt");
  const Jwt j = Split(good);
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  const auto flipLast = [](std::string s) {
    // The result differs from the input in either case. Where the last character is 'A', 'B'
    // changes only the two low bits that 43 characters leave unused for 32 bytes, so a lenient
    // comparison of decoded bytes could miss it.
    s.back() = s.back() == 'A' ? 'B' : 'A';
    return s;
  };
  std::string otherKeyToken;
  {
    // The generator signs with whatever key the config holds, so switch it for one token and
    // switch back before the checks run.
    config_->JwtSecretKey = "some-other-key";
    otherKeyToken = make("jwt");
    config_->JwtSecretKey = "team-signing-key";
  }
  // The result is still well-formed JSON; only the MAC, kept from the untouched token, gives the
  // change away.
  std::string claimsChanged = j.ClaimsJson;
  claimsChanged.replace(claimsChanged.find("1000"), 4, "1001");

  struct Case {
    std::string Name, Token, Error;
  };
  // Each error text names the check that must fire, in the validator's order: segments, header,
  // signature, claims, expiry. Tokens meant for the last two are signed with the right key, since
  // otherwise they would stop at the signature. The "spaced header" case means the same JSON but
  // differs as text.
  const Case cases[] = {
      {"empty", "", "invalid token: expected three dot-separated segments"},
      {"one dot", j.Header + "." + j.Claims,
       "invalid token: expected three dot-separated segments"},
      {"three dots", good + ".", "invalid token: expected three dot-separated segments"},
      {"alg none", Sign(R"({"alg":"none","typ":"JWT"})", j.ClaimsJson, ""),
       "invalid token: unexpected header"},
      {"spaced header", Sign(R"({"alg": "HS256","typ":"JWT"})", j.ClaimsJson, "team-signing-key"),
       "invalid token: unexpected header"},
      {"tampered claims",
       j.Header + "." +
           OpenSslBase64Url(
               {reinterpret_cast<const uint8_t*>(claimsChanged.data()), claimsChanged.size()},
               false) +
           "." + j.Signature,
       "invalid token: signature mismatch"},
      {"tampered signature", flipLast(good), "invalid token: signature mismatch"},
      {"truncated signature", good.substr(0, good.size() - 1), "invalid token: signature mismatch"},
      {"no signature", j.Header + "." + j.Claims + ".", "invalid token: signature mismatch"},
      {"other key", otherKeyToken, "invalid token: signature mismatch"},
      {"fallback key", Sign(header, j.ClaimsJson, kFallback), "invalid token: signature mismatch"},
      {"claims not json", Sign(header, "not json", "team-signing-key"),
       "invalid token: malformed claims"},
      {"claims not an object", Sign(header, "[1,2]", "team-signing-key"),
       "invalid token: malformed claims"},
      {"exp not an integer",
       Sign(header, R"({"device":"web","exp":"later","iat":1,"loginId":"1000"})",
            "team-signing-key"),
       "invalid token: malformed claims"},
      {"exp in the past",
       Sign(header, R"({"device":"web","exp":1699999999,"iat":1,"loginId":"1000"})",
            "team-signing-key"),
       "invalid token: expired"},
  };
  for (const Case& c : cases) {
    auto st = generator_->ValidateJWT(c.Token);
    ASSERT_FALSE(st) << c.Name;
    // A prefix match, because wrapped errors carry their cause as well as this text.
    EXPECT_TRUE(st.error().Text().starts_with(c.Error)) << c.Name << ": " << st.error().Text();
  }
}

TEST(Generator, NeedsConfigClockAndSource) {
  const auto cfg = config::DefaultConfig();
  const auto clk = std::make_shared<ManualClock>();
  const auto src = platform::random::SystemSource();
  // Exactly one part is null each time, so each check is proved on its own.
  EXPECT_THROW(Generator(nullptr, {clk, src}), base::Fault);
  EXPECT_THROW(Generator(cfg, {nullptr, src}), base::Fault);
  EXPECT_THROW(Generator(cfg, {clk, nullptr}), base::Fault);
  EXPECT_NO_THROW(NewGenerator(cfg));
}

TEST(Generator, GeneratorsOfAProcessShareOneFallbackSecret) {
  // Whether or not a secret was set earlier in this process, tokens signed by
  // one generator validate with another, from many threads at once (the first
  // use may draw the secret).
  auto cfg = config::DefaultConfig();
  // `b` keeps its default style, as `ValidateJWT` never looks at `TokenStyle`.
  cfg->TokenStyle = "jwt";
  auto a = NewGenerator(cfg);
  auto b = NewGenerator(config::DefaultConfig());
  std::vector<std::thread> threads;
  // A plain array gives each thread its own `bool` object to write; `std::vector<bool>` packs
  // bits, and neighbouring writes would race.
  std::array<bool, 8> ok{};
  for (size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      bool good = true;
      for (int i = 0; i < 50; ++i) {
        auto token = a->Generate("user-" + std::to_string(t), "web");
        good = good && token && b->ValidateJWT(*token);
      }
      ok[t] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (bool good : ok) EXPECT_TRUE(good);
}

}  // namespace
}  // namespace veltra::core::token
