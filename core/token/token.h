// The token generator: makes the text of a new token in the style the
// configuration names.
#ifndef VELTRA_CORE_TOKEN_TOKEN_H_
#define VELTRA_CORE_TOKEN_TOKEN_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "veltra/base/error.h"
#include "veltra/core/config/config.h"
#include "veltra/platform/env/env.h"

namespace veltra::core::token {

// Makes tokens in the style `Config::TokenStyle` names at each call:
//   "uuid"       random UUID version 4, lower-case 8-4-4-4-12 form (36 chars)
//   "simple"     16 base64url characters (the first 16 of the padded
//                base64url of 16 random bytes); "random32", "random64",
//                "random128" likewise with 32, 64, 128
//   "jwt"        HS256 JWT with claims device, exp (only when Timeout > 0),
//                iat, loginId
//   "hash"       hex SHA-256 of "<loginID>:<device>:<unix nanos>:<32 random
//                hex digits>" (64 chars)
//   "timestamp"  "<unix millis>_<loginID>_<16 random hex digits>"
//   "tik"        11 characters of 0-9A-Za-z, each drawn uniformly
// Style names match byte for byte; every other value selects "uuid".
//
// The generator holds no state that changes and takes no lock: it reads the
// shared configuration at each call and is safe to use from many threads.
class Generator {
 public:
  // Throws base::Fault when `config` or a member of `env` is null.
  Generator(std::shared_ptr<config::Config> config, platform::env::Env env);

  // A new token for (`loginID`, `device`) in the style `TokenStyle` names at
  // this moment. On failure the text is empty and the random source's error
  // is returned unchanged; the "uuid" style (and every unknown style name)
  // never fails but throws base::Fault when the random source fails.
  base::Result<std::string> Generate(std::string_view loginID, std::string_view device) const;

  // Checks a "jwt"-style token: compact form with two dots, the exact HS256
  // header, an HMAC-SHA256 signature under the same key choice as signing
  // (compared in constant time), claims that decode as a JSON object and,
  // when present, an `exp` after the current second. Each failure has its own
  // "invalid token: ..." text.
  base::Status ValidateJWT(std::string_view token) const;

 private:
  std::string generateUUID() const;
  base::Result<std::string> generateSimple(size_t length) const;
  base::Result<std::string> generateJWT(std::string_view loginID, std::string_view device) const;
  base::Result<std::string> generateHash(std::string_view loginID, std::string_view device) const;
  base::Result<std::string> generateTimestamp(std::string_view loginID) const;
  base::Result<std::string> generateTik() const;

  std::shared_ptr<config::Config> config_;
  platform::env::Env env_;
};

// A generator over `config`, reading time and randomness from `env`.
std::shared_ptr<Generator> NewGenerator(
    std::shared_ptr<config::Config> config,
    const platform::env::Env& env = platform::env::Env::Default());

// Sets the process's fallback signing secret: the HMAC key of the "jwt" style
// whenever `JwtSecretKey` is empty. It must be 18 characters; anything else is
// an error and leaves the secret as it was. Call it at start-up, before
// tokens are made. When it is never called, a random 18-character secret is
// drawn once per process, so no built-in key ever signs tokens.
base::Status SetFallbackSecret(std::string secret);

}  // namespace veltra::core::token

#endif  // VELTRA_CORE_TOKEN_TOKEN_H_
