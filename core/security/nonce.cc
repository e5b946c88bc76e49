#include "veltra/core/security/nonce.h"

#include <utility>

#include "veltra/base/error.h"

namespace veltra::core::security {

NonceManager::NonceManager(std::shared_ptr<adapter::Storage> storage, adapter::Duration ttl)
    : storage_(std::move(storage)), ttl_(ttl) {
  if (!storage_) throw base::Fault("NonceManager: null storage");
}

std::shared_ptr<NonceManager> NewNonceManager(std::shared_ptr<adapter::Storage> storage) {
  return std::make_shared<NonceManager>(std::move(storage), kNonceTTL);
}

}  // namespace veltra::core::security
