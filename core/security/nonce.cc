/*
 * Generate writes a store key for a fresh random nonce and Consume takes that key away, so the
 * key's presence is the whole state of a nonce. Nothing is remembered in the manager itself, so
 * managers over the same store accept each other's nonces. Expiry is left to the store, through
 * the TTL passed to Set.
 */
#include "veltra/core/security/nonce.h"

#include <array>
#include <cstdint>
#include <utility>

#include "veltra/base/error.h"
#include "veltra/platform/crypto/crypto.h"

namespace veltra::core::security {
namespace {

constexpr std::string_view kNoncePrefix = "veltra:nonce:";

std::string NonceKey(std::string_view nonce) {
  std::string key;
  key.reserve(kNoncePrefix.size() + nonce.size());
  key.append(kNoncePrefix).append(nonce);
  return key;
}

}  // namespace

NonceManager::NonceManager(std::shared_ptr<adapter::Storage> storage, adapter::Duration ttl,
                           const platform::env::Env& env)
    : storage_(std::move(storage)), ttl_(ttl), random_(env.Random) {
  if (!storage_) throw base::Fault("NonceManager: null storage");
  if (!random_) throw base::Fault("NonceManager: null random source");
}

base::Result<std::string> NonceManager::Generate() {
  std::array<uint8_t, 16> bytes{};
  if (base::Status st = random_->Fill(bytes); !st) return base::Fail(std::move(st.error()));
  std::string nonce = platform::crypto::Hex(bytes);
  // Consume looks only at whether the key was there, so the value "1" carries no meaning. A nonce
  // that could not be stored is not handed out.
  if (base::Status st = storage_->Set(NonceKey(nonce), adapter::Value("1"), ttl_); !st) {
    return base::Fail(std::move(st.error()));
  }
  return nonce;
}

base::Status NonceManager::Consume(std::string_view nonce) {
  if (nonce.empty()) return base::Fail(base::ErrorCode::kInvalidArgument, "invalid nonce");
  base::Result<std::optional<adapter::Value>> taken = storage_->GetDelete(NonceKey(nonce));
  if (!taken) return base::FailWrap("failed to consume nonce", std::move(taken.error()));
  // An expired, already consumed or never issued nonce ends here alike; a store failure was told
  // apart above.
  if (!taken->has_value()) return base::Fail(base::ErrorCode::kUnauthenticated, "invalid nonce");
  return base::Ok();
}

std::shared_ptr<NonceManager> NewNonceManager(std::shared_ptr<adapter::Storage> storage,
                                              const platform::env::Env& env) {
  return std::make_shared<NonceManager>(std::move(storage), kNonceTTL, env);
}

}  // namespace veltra::core::security
