// The token generator: makes the text of a new token in the style the
// configuration names.
#ifndef VELTRA_CORE_TOKEN_TOKEN_H_
#define VELTRA_CORE_TOKEN_TOKEN_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/config/config.h"
#include "platform/env/env.h"

namespace veltra::core::token {

class Generator {
 public:
  Generator(std::shared_ptr<config::Config> config, platform::env::Env env);

  // A new token for (`loginID`, `device`) in the style `TokenStyle` names at
  // this moment. On failure the text is empty and the random source's error
  // is returned unchanged; the "uuid" style (and every unknown style name)
  // never fails but throws base::Fault when the random source fails.
  base::Result<std::string> Generate(std::string_view loginID, std::string_view device) const;

  // Checks a "jwt"-style token: compact form with two dots, the exact HS256
  // header, an HMAC-SHA256 signature under the same key choice as signing
  // (compared in constant time) and, when present, an `exp` in the future.
  base::Status ValidateJWT(std::string_view token) const;

 private:
  std::shared_ptr<config::Config> config_;
  platform::env::Env env_;
};

// A generator over `config`, reading time and randomness from `env`.
std::shared_ptr<Generator> NewGenerator(std::shared_ptr<config::Config> config,
                                        const platform::env::Env& env = platform::env::Env::Default());

// Sets the process's fallback signing secret: the HMAC key of the "jwt" style
// whenever `JwtSecretKey` is empty. It must be 18 characters; anything else is
// an error and leaves the secret as it was. Call it at start-up, before
// tokens are made. When it is never called, a random 18-character secret is
// drawn once per process, so no built-in key ever signs tokens.
base::Status SetFallbackSecret(std::string secret);

}  // namespace veltra::core::token

#endif  // VELTRA_CORE_TOKEN_TOKEN_H_
