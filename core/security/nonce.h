// One-time nonces: made at random, stored under "veltra:nonce:<nonce>" for
// their lifetime, and consumed at most once however many callers race for
// one (an atomic take from the store).
#ifndef VELTRA_CORE_SECURITY_NONCE_H_
#define VELTRA_CORE_SECURITY_NONCE_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "veltra/core/adapter/storage.h"
#include "veltra/platform/env/env.h"

namespace veltra::core::security {

// How long a nonce stays valid.
inline constexpr adapter::Duration kNonceTTL = std::chrono::minutes(5);

class NonceManager {
 public:
  // Throws base::Fault when `storage` is null.
  NonceManager(std::shared_ptr<adapter::Storage> storage, adapter::Duration ttl,
               const platform::env::Env& env = platform::env::Env::Default());

  NonceManager(const NonceManager&) = delete;
  NonceManager& operator=(const NonceManager&) = delete;

  // A new nonce (32 lower-case hex digits from 16 random bytes), valid for
  // the TTL. Fails with the random source's or the store's error.
  [[nodiscard]] base::Result<std::string> Generate();

  // Succeeds for exactly one call per nonce made by Generate, within its
  // TTL; every other call fails with "invalid nonce". A store failure
  // is "failed to consume nonce: %w".
  [[nodiscard]] base::Status Consume(std::string_view nonce);

  const std::shared_ptr<adapter::Storage>& GetStorage() const { return storage_; }
  adapter::Duration GetTTL() const { return ttl_; }

 private:
  const std::shared_ptr<adapter::Storage> storage_;
  const adapter::Duration ttl_;
  const std::shared_ptr<platform::random::Source> random_;
};

// A NonceManager over `storage` with a TTL of kNonceTTL.
std::shared_ptr<NonceManager> NewNonceManager(
    std::shared_ptr<adapter::Storage> storage,
    const platform::env::Env& env = platform::env::Env::Default());

}  // namespace veltra::core::security

#endif  // VELTRA_CORE_SECURITY_NONCE_H_
