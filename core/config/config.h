// The configuration record of the authentication core.
//
// An application takes `DefaultConfig()`, changes fields in code and hands the
// record to `NewManager`. Nothing validates the record: each reader applies
// the meaning documented at the field. Fields are read when each operation
// runs, so fill the record in before handing it over; changing it while other
// threads run operations is not supported.
#ifndef VELTRA_CORE_CONFIG_CONFIG_H_
#define VELTRA_CORE_CONFIG_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string>

namespace veltra::core::config {

// Names the form of new tokens. Recognised, byte for byte: "uuid", "simple",
// "random32", "random64", "random128", "jwt", "hash", "timestamp", "tik".
// Anything else selects "uuid".
using TokenStyle = std::string;

inline constexpr const char* kTokenStyleUUID = "uuid";
inline constexpr const char* kTokenStyleSimple = "simple";
inline constexpr const char* kTokenStyleRandom32 = "random32";
inline constexpr const char* kTokenStyleRandom64 = "random64";
inline constexpr const char* kTokenStyleRandom128 = "random128";
inline constexpr const char* kTokenStyleJWT = "jwt";
inline constexpr const char* kTokenStyleHash = "hash";
inline constexpr const char* kTokenStyleTimestamp = "timestamp";
inline constexpr const char* kTokenStyleTik = "tik";

// Cookie settings. Carried for applications; the core reads none of them.
struct CookieConfig {
  std::string Domain;
  std::string Path = "/";
  bool Secure = false;
  bool HttpOnly = true;
  std::string SameSite = "Lax";
  int64_t MaxAge = 0;
};

struct Config {
  // Name of the request header, cookie and query parameter carrying the token.
  std::string TokenName = "veltra";
  // Token lifetime in seconds. > 0: token record and account mapping expire
  // after it, renewal pushes it forward, JWTs carry `exp`. <= 0: no expiry,
  // no renewal, no `exp`.
  int64_t Timeout = 2592000;
  // Absolute lifetime in seconds. > 0: a token ends this long after its
  // login however often it is renewed; no renewal pushes its expiry past
  // that. <= 0: none.
  int64_t MaxLifetime = 0;
  // Absolute lifetime of a refresh-token family in seconds, counted from
  // the login with refresh that started it: no refresh extends it, so the
  // account logs in again at the latest this long after. Default 90 days;
  // <= 0: the default.
  int64_t RefreshMaxLifetime = 7776000;
  // Inactivity limit in seconds. > 0: a check that finds the last activity
  // more than this far back ends the token. <= 0: no inactivity check.
  int64_t ActiveTimeout = -1;
  // true: an account may hold several live tokens. false: a login first
  // removes the token the same account holds for the same device.
  bool IsConcurrent = true;
  // The most live tokens an account holds, over all its devices. > 0: a
  // login beyond it ends the account's tokens that expire first (the
  // least recently used), as a limit on devices would; listings answer at
  // most this many. <= 0: no bound.
  int64_t MaxTokensPerAccount = 1000;
  bool IsShare = true;         // not read
  int64_t MaxLoginCount = 12;  // not read
  bool IsReadBody = false;     // not read: a token in a body is never found
  // Look for the token in the header named TokenName, then "Authorization".
  bool IsReadHeader = true;
  // Look for the token in the cookie named TokenName.
  bool IsReadCookie = false;
  // Form of new tokens.
  config::TokenStyle TokenStyle = kTokenStyleUUID;
  int64_t DataRefreshPeriod = -1;      // not read
  bool TokenSessionCheckLogin = true;  // not read
  // With Timeout > 0: every successful check renews the token in the
  // background.
  bool AutoRenew = true;
  // HMAC key of the "jwt" style; empty: the generator's fallback secret.
  std::string JwtSecretKey;
  bool IsLog = false;         // not read
  bool IsPrintBanner = true;  // not read
  // Cookie settings (not read); may be null.
  std::shared_ptr<config::CookieConfig> CookieConfig = std::make_shared<config::CookieConfig>();
};

// A new record holding the defaults above, with a new CookieConfig of its
// own. Every call returns records that no one else holds.
std::shared_ptr<Config> DefaultConfig();

}  // namespace veltra::core::config

#endif  // VELTRA_CORE_CONFIG_CONFIG_H_
