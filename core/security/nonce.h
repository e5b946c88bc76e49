// The nonce record the Manager builds beside itself: the store nonces would
// live in and how long each would stay valid.
#ifndef VELTRA_CORE_SECURITY_NONCE_H_
#define VELTRA_CORE_SECURITY_NONCE_H_

#include <chrono>
#include <memory>

#include "veltra/core/adapter/storage.h"

namespace veltra::core::security {

// How long a nonce stays valid.
inline constexpr adapter::Duration kNonceTTL = std::chrono::minutes(5);

class NonceManager {
 public:
  // Throws base::Fault when `storage` is null.
  NonceManager(std::shared_ptr<adapter::Storage> storage, adapter::Duration ttl);

  NonceManager(const NonceManager&) = delete;
  NonceManager& operator=(const NonceManager&) = delete;

  const std::shared_ptr<adapter::Storage>& GetStorage() const { return storage_; }
  adapter::Duration GetTTL() const { return ttl_; }

 private:
  const std::shared_ptr<adapter::Storage> storage_;
  const adapter::Duration ttl_;
};

// A NonceManager over `storage` with a TTL of kNonceTTL.
std::shared_ptr<NonceManager> NewNonceManager(std::shared_ptr<adapter::Storage> storage);

}  // namespace veltra::core::security

#endif  // VELTRA_CORE_SECURITY_NONCE_H_
