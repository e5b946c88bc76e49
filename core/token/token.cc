/*
 * Turns a login and device into token text in the configured style, and checks tokens of the JWT
 * style. Each call picks one private method by the style name; time and randomness come from the
 * environment given at construction, except for the fallback signing key, which belongs to the
 * process-wide holder. Signing and checking share the header segment and the key choice, so a JWT
 * verifies only while the key in effect is the one that signed it. The other styles carry no
 * signature and have no check here.
 */
#include "veltra/core/token/token.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "veltra/base/decimal.h"
#include "veltra/core/token/internal/fallback_secret.h"
#include "veltra/platform/crypto/crypto.h"
#include "veltra/platform/json/json.h"

namespace veltra::core::token {

using internal::FallbackSecret;

namespace {

namespace crypto = platform::crypto;

constexpr std::string_view kTikAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kTikLength = 11;
constexpr size_t kMaxSimpleLength = 128;

// base64url of {"alg":"HS256","typ":"JWT"}: the first segment of every token.
const std::string& HeaderSegment() {
  // Built on the first call and then reused. ValidateJWT compares against this exact text, so
  // changing the key order or a value here makes tokens issued earlier fail.
  static const std::string kSegment = [] {
    std::string json;
    platform::json::Writer(json)
        .BeginObject()
        .Key("alg")
        .String("HS256")
        .Key("typ")
        .String("JWT")
        .EndObject();
    return crypto::Base64UrlRaw(json);
  }();
  return kSegment;
}

// now + timeout, held at the largest instant instead of overflowing.
int64_t AddSeconds(int64_t now, int64_t timeout) {
  int64_t sum;
  // Signed overflow would be undefined behaviour, so the builtin detects it. The caller passes
  // only positive timeouts, which means the sum can overflow only upwards and the maximum is the
  // right limit.
  if (__builtin_add_overflow(now, timeout, &sum)) return std::numeric_limits<int64_t>::max();
  return sum;
}

// The HMAC key: JwtSecretKey, or the process's fallback secret when it is
// empty. `fallback` holds the fallback's bytes for as long as the key is used.
base::Result<std::string_view> SigningKey(const config::Config& config,
                                          FallbackSecret::Key& fallback) {
  // This view points into the configuration's own string, which must not change while the key is
  // in use.
  if (!config.JwtSecretKey.empty()) return std::string_view(config.JwtSecretKey);
  auto key = FallbackSecret::Process().Get();
  if (!key) return base::Fail(std::move(key).error());
  // Copied into the caller's storage because `key` ends with this function and a view into it
  // would dangle.
  fallback = *key;
  return std::string_view(fallback.data(), fallback.size());
}

}  // namespace

Generator::Generator(std::shared_ptr<config::Config> config, platform::env::Env env)
    : config_(std::move(config)), env_(std::move(env)) {
  // Checked once here, so the other methods use these pointers without testing them.
  if (!config_ || !env_.Clock || !env_.Random) {
    throw base::Fault("token generator needs a config, a clock and a random source");
  }
}

base::Result<std::string> Generator::Generate(std::string_view loginID,
                                              std::string_view device) const {
  const std::string_view style = config_->TokenStyle;
  // The number is both the count of random bytes drawn and the count of characters returned.
  if (style == config::kTokenStyleSimple) return generateSimple(16);
  if (style == config::kTokenStyleRandom32) return generateSimple(32);
  if (style == config::kTokenStyleRandom64) return generateSimple(64);
  if (style == config::kTokenStyleRandom128) return generateSimple(128);
  if (style == config::kTokenStyleJWT) return generateJWT(loginID, device);
  if (style == config::kTokenStyleHash) return generateHash(loginID, device);
  if (style == config::kTokenStyleTimestamp) return generateTimestamp(loginID);
  if (style == config::kTokenStyleTik) return generateTik();
  return generateUUID();
}

std::string Generator::generateUUID() const {
  std::array<uint8_t, 16> b;
  // The plain string return type has no room for an error, and going on would format bytes that
  // were never filled.
  if (auto st = env_.Random->Fill(b); !st) {
    throw base::Fault("random source failed while drawing a uuid: " + st.error().Text());
  }
  // These two lines fix 6 of the 128 bits and leave 122 random: a drawn ff becomes 4f in byte 6
  // and bf in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::span<const uint8_t> s(b);
  std::string out;
  out.reserve(36);
  crypto::AppendHex(out, s.subspan(0, 4));
  out.push_back('-');
  crypto::AppendHex(out, s.subspan(4, 2));
  out.push_back('-');
  crypto::AppendHex(out, s.subspan(6, 2));
  out.push_back('-');
  crypto::AppendHex(out, s.subspan(8, 2));
  out.push_back('-');
  crypto::AppendHex(out, s.subspan(10, 6));
  return out;
}

base::Result<std::string> Generator::generateSimple(size_t length) const {
  std::array<uint8_t, kMaxSimpleLength> buf;
  // `length` must not exceed kMaxSimpleLength, or the span would run past the buffer; a longer
  // style needs that constant raised.
  const std::span<uint8_t> bytes(buf.data(), length);
  if (auto st = env_.Random->Fill(bytes); !st) return base::Fail(std::move(st).error());
  // The "=" fill of the padded form lies beyond `length`, so the first
  // `length` characters of both forms are the same.
  std::string out;
  // Unpadded base64url length, rounded up: 16 bytes give (64 + 2) / 3 = 22 characters. Cutting
  // them to 16 keeps 96 of the 128 random bits.
  out.reserve((length * 4 + 2) / 3);
  crypto::AppendBase64UrlRaw(out, bytes);
  out.resize(length);
  return out;
}

base::Result<std::string> Generator::generateJWT(std::string_view loginID,
                                                 std::string_view device) const {
  const int64_t now = env_.Clock->NowSeconds();
  const int64_t timeout = config_->Timeout;

  std::string claims;
  claims.reserve(64 + loginID.size() + device.size());
  platform::json::Writer w(claims);
  w.BeginObject().Key("device").String(device);
  // With now 1000 and a timeout of 60, `exp` is 1060, and ValidateJWT refuses the token from
  // second 1060 on.
  if (timeout > 0) w.Key("exp").Int(AddSeconds(now, timeout));
  w.Key("iat").Int(now).Key("loginId").String(loginID).EndObject();

  // Has to outlive `key`, which may be a view into it.
  FallbackSecret::Key fallback;
  auto key = SigningKey(*config_, fallback);
  if (!key) return base::Fail(std::move(key).error());

  const std::string& header = HeaderSegment();
  std::string token;
  // The 43 is the unpadded base64url length of the 32-byte MAC: (32 * 4 + 2) / 3.
  token.reserve(header.size() + 1 + (claims.size() * 4 + 2) / 3 + 1 + 43);
  token.append(header);
  token.push_back('.');
  crypto::AppendBase64UrlRaw(token, claims);
  // At this point `token` holds header, dot and claims, which is the range ValidateJWT signs
  // again. The second dot must therefore be added after the MAC is computed.
  const crypto::Digest mac = crypto::HmacSha256(*key, token);
  token.push_back('.');
  crypto::AppendBase64UrlRaw(token, mac);
  return token;
}

base::Result<std::string> Generator::generateHash(std::string_view loginID,
                                                  std::string_view device) const {
  std::array<uint8_t, 16> r;
  if (auto st = env_.Random->Fill(r); !st) return base::Fail(std::move(st).error());
  const int64_t nanos = env_.Clock->NowNanos();
  std::string text;
  // Room for both names, an int64 in decimal (at most 20 characters with its sign), 32 hex digits
  // and three colons.
  text.reserve(loginID.size() + device.size() + 20 + 32 + 3);
  text.append(loginID);
  text.push_back(':');
  text.append(device);
  text.push_back(':');
  base::AppendDecimal(text, nanos);
  text.push_back(':');
  // The 128 random bits keep tokens apart even when login, device and nanosecond are all the same.
  crypto::AppendHex(text, r);
  return crypto::Hex(crypto::Sha256(text));
}

base::Result<std::string> Generator::generateTimestamp(std::string_view loginID) const {
  std::array<uint8_t, 8> r;
  if (auto st = env_.Random->Fill(r); !st) return base::Fail(std::move(st).error());
  const int64_t millis = env_.Clock->NowMillis();
  std::string out;
  out.reserve(20 + 1 + loginID.size() + 1 + 16);
  base::AppendDecimal(out, millis);
  out.push_back('_');
  // The login goes in unescaped and may hold underscores itself. The time still ends at the first
  // underscore and the random part still starts after the last.
  out.append(loginID);
  out.push_back('_');
  crypto::AppendHex(out, r);
  return out;
}

base::Result<std::string> Generator::generateTik() const {
  std::string out(kTikLength, '\0');
  for (char& c : out) {
    // Drawing an index below 62 keeps the characters equally likely; a random byte modulo 62 would
    // favour the first eight, as 256 = 4 x 62 + 8.
    auto v = env_.Random->Uniform(static_cast<uint32_t>(kTikAlphabet.size()));
    if (!v) return base::Fail(std::move(v).error());
    c = kTikAlphabet[*v];
  }
  return out;
}

base::Status Generator::ValidateJWT(std::string_view token) const {
  const size_t dot1 = token.find('.');
  // Without a first dot, `dot2` becomes npos too and the next check refuses the token. Searching
  // from npos + 1 would wrap to 0 and start again at the beginning.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return base::Fail(base::ErrorCode::kUnauthenticated,
                      "invalid token: expected three dot-separated segments");
  }
  // Only the exact header that signing writes passes, so the algorithm is never taken from the
  // token. The same JSON with other spacing or key order is refused.
  if (token.substr(0, dot1) != HeaderSegment()) {
    return base::Fail(base::ErrorCode::kUnauthenticated, "invalid token: unexpected header");
  }

  FallbackSecret::Key fallback;
  auto key = SigningKey(*config_, fallback);
  if (!key) return base::Fail(std::move(key).error());
  std::string want;
  want.reserve(43);
  crypto::AppendBase64UrlRaw(want, crypto::HmacSha256(*key, token.substr(0, dot2)));
  // Comparing the encoded text also rejects other encodings of the same MAC.
  if (!crypto::ConstantTimeEqual(want, token.substr(dot2 + 1))) {
    return base::Fail(base::ErrorCode::kUnauthenticated, "invalid token: signature mismatch");
  }

  // Claims are decoded only after the signature matched, so the parser sees only text signed with
  // the current key. For "a.b.c" the dots are at 1 and 3, and substr(2, 1) gives "b".
  auto claims = crypto::DecodeBase64UrlRaw(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims)
    return base::FailWrap(base::ErrorCode::kUnauthenticated, "invalid token: malformed claims",
                          std::move(claims).error());
  // A token without `exp` never expires, the same as one whose `exp` is the
  // largest instant.
  int64_t exp = std::numeric_limits<int64_t>::max();
  int64_t iat = 0;
  std::string loginID, device;
  const platform::json::Field fields[] = {
      {"device", &device}, {"exp", &exp}, {"iat", &iat}, {"loginId", &loginID}};
  if (auto st = platform::json::DecodeObject(*claims, fields); !st) {
    return base::FailWrap(base::ErrorCode::kUnauthenticated, "invalid token: malformed claims",
                          std::move(st).error());
  }
  if (env_.Clock->NowSeconds() >= exp)
    return base::Fail(base::ErrorCode::kUnauthenticated, "invalid token: expired");
  return base::Ok();
}

std::shared_ptr<Generator> NewGenerator(std::shared_ptr<config::Config> config,
                                        const platform::env::Env& env) {
  return std::make_shared<Generator>(std::move(config), env);
}

base::Status SetFallbackSecret(std::string secret) { return FallbackSecret::Process().Set(secret); }

}  // namespace veltra::core::token
