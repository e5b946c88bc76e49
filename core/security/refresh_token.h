// The refresh-token record the Manager builds beside itself: the store, a
// token generator of its own and the lifetimes of refresh and access tokens.
#ifndef VELTRA_CORE_SECURITY_REFRESH_TOKEN_H_
#define VELTRA_CORE_SECURITY_REFRESH_TOKEN_H_

#include <chrono>
#include <memory>

#include "veltra/core/adapter/storage.h"
#include "veltra/core/config/config.h"
#include "veltra/core/token/token.h"
#include "veltra/platform/env/env.h"

namespace veltra::core::security {

// Lifetime of a refresh token.
inline constexpr adapter::Duration kRefreshTTL = std::chrono::hours(24 * 30);
// Lifetime of an access token when the configuration's Timeout is 0.
inline constexpr adapter::Duration kDefaultAccessTTL = std::chrono::hours(2);

class RefreshTokenManager {
 public:
  // Throws base::Fault when `storage` or `tokenGen` is null.
  RefreshTokenManager(std::shared_ptr<adapter::Storage> storage,
                      std::shared_ptr<token::Generator> tokenGen, adapter::Duration refreshTTL,
                      adapter::Duration accessTTL);

  RefreshTokenManager(const RefreshTokenManager&) = delete;
  RefreshTokenManager& operator=(const RefreshTokenManager&) = delete;

  const std::shared_ptr<adapter::Storage>& GetStorage() const { return storage_; }
  const std::shared_ptr<token::Generator>& GetTokenGenerator() const { return tokenGen_; }
  adapter::Duration GetRefreshTTL() const { return refreshTTL_; }
  adapter::Duration GetAccessTTL() const { return accessTTL_; }

 private:
  const std::shared_ptr<adapter::Storage> storage_;
  const std::shared_ptr<token::Generator> tokenGen_;
  const adapter::Duration refreshTTL_;
  const adapter::Duration accessTTL_;
};

// The access lifetime for a configured Timeout (seconds): Timeout seconds,
// kDefaultAccessTTL when that is zero; a negative Timeout gives a negative
// duration, kept as it is.
adapter::Duration AccessTTLFor(int64_t timeoutSeconds);

// A RefreshTokenManager over `storage` with a new Generator over `cfg`, a
// refresh lifetime of kRefreshTTL and the access lifetime derived from
// `cfg->Timeout` (read now). Throws base::Fault when `cfg` is null.
std::shared_ptr<RefreshTokenManager> NewRefreshTokenManager(
    std::shared_ptr<adapter::Storage> storage, std::shared_ptr<config::Config> cfg,
    const platform::env::Env& env = platform::env::Env::Default());

}  // namespace veltra::core::security

#endif  // VELTRA_CORE_SECURITY_REFRESH_TOKEN_H_
