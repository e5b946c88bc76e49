// The process's fallback signing secret: the HMAC key of "jwt"-style tokens
// whenever the configuration names no key of its own.
#ifndef VELTRA_CORE_TOKEN_INTERNAL_FALLBACK_SECRET_H_
#define VELTRA_CORE_TOKEN_INTERNAL_FALLBACK_SECRET_H_

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "veltra/base/error.h"
#include "veltra/base/rw_mutex.h"
#include "veltra/platform/random/random.h"

namespace veltra::core::token::internal {

class FallbackSecret {
 public:
  static constexpr size_t kLength = 18;
  using Key = std::array<char, kLength>;

  // A holder that draws its secret from `source` on first use unless one is
  // set before.
  explicit FallbackSecret(std::shared_ptr<platform::random::Source> source);

  FallbackSecret(const FallbackSecret&) = delete;
  FallbackSecret& operator=(const FallbackSecret&) = delete;

  // Replaces the secret. Fails, leaving the secret as it was, unless `secret`
  // is exactly kLength bytes.
  base::Status Set(std::string_view secret);

  // The secret. When none is held yet, draws kLength base64url characters
  // from the random source (once, whichever thread comes first); a failure of
  // the source is returned unchanged and the next call draws again.
  base::Result<Key> Get();

  // The one holder the token generators of this process share; it draws
  // from the system random source. Never destroyed, so threads still running
  // at exit can use it.
  static FallbackSecret& Process();

 private:
  std::shared_ptr<platform::random::Source> source_;
  base::RwMutex mu_;
  bool held_ VELTRA_GUARDED_BY(mu_) = false;
  Key key_ VELTRA_GUARDED_BY(mu_){};
};

}  // namespace veltra::core::token::internal

#endif  // VELTRA_CORE_TOKEN_INTERNAL_FALLBACK_SECRET_H_
