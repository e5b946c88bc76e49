#include "veltra/core/security/refresh_token.h"

#include <utility>

#include "veltra/base/error.h"

namespace veltra::core::security {

RefreshTokenManager::RefreshTokenManager(std::shared_ptr<adapter::Storage> storage,
                                         std::shared_ptr<token::Generator> tokenGen,
                                         adapter::Duration refreshTTL, adapter::Duration accessTTL)
    : storage_(std::move(storage)),
      tokenGen_(std::move(tokenGen)),
      refreshTTL_(refreshTTL),
      accessTTL_(accessTTL) {
  if (!storage_) throw base::Fault("RefreshTokenManager: null storage");
  if (!tokenGen_) throw base::Fault("RefreshTokenManager: null token generator");
}

adapter::Duration AccessTTLFor(int64_t timeoutSeconds) {
  const adapter::Duration d = std::chrono::seconds(timeoutSeconds);
  return d == adapter::Duration::zero() ? kDefaultAccessTTL : d;
}

std::shared_ptr<RefreshTokenManager> NewRefreshTokenManager(
    std::shared_ptr<adapter::Storage> storage, std::shared_ptr<config::Config> cfg,
    const platform::env::Env& env) {
  if (!cfg) throw base::Fault("RefreshTokenManager: null config");
  const adapter::Duration accessTTL = AccessTTLFor(cfg->Timeout);
  return std::make_shared<RefreshTokenManager>(
      std::move(storage), token::NewGenerator(std::move(cfg), env), kRefreshTTL, accessTTL);
}

}  // namespace veltra::core::security
