/*
 * Keeps one fixed-length signing key behind a reader/writer lock, filled by an explicit set or by
 * a lazy draw from the random source. Either path raises the held flag, after which reads copy the
 * key out under the shared lock. A later set still overwrites the key, so tokens signed under the
 * earlier one stop verifying.
 */
#include "veltra/core/token/internal/fallback_secret.h"

#include <algorithm>
#include <string>

#include "veltra/platform/crypto/crypto.h"

namespace veltra::core::token::internal {

FallbackSecret::FallbackSecret(std::shared_ptr<platform::random::Source> source)
    : source_(std::move(source)) {
  if (!source_) throw base::Fault("fallback secret: no random source");
}

base::Status FallbackSecret::Set(std::string_view secret) {
  if (secret.size() != kLength) {
    return base::Fail(base::ErrorCode::kInvalidArgument,
                      "fallback signing secret must be " + std::to_string(kLength) +
                          " characters, got " + std::to_string(secret.size()));
  }
  base::WriterLock lock(&mu_);
  std::copy(secret.begin(), secret.end(), key_.begin());
  held_ = true;
  return base::Ok();
}

base::Result<FallbackSecret::Key> FallbackSecret::Get() {
  {
    base::ReaderLock lock(&mu_);
    if (held_) return key_;
  }
  base::WriterLock lock(&mu_);
  // Another thread may have filled the key between the two locks; without this second check a new
  // draw would replace it.
  if (held_) return key_;
  // kLength bytes carry more than the 6 x kLength bits the text keeps.
  std::array<uint8_t, kLength> bytes;
  if (auto st = source_->Fill(bytes); !st) return base::Fail(st.error());
  // 18 bytes encode to 24 characters, of which the first 18 are kept.
  const std::string text = platform::crypto::Base64UrlRaw(bytes);
  std::copy_n(text.begin(), kLength, key_.begin());
  held_ = true;
  return key_;
}

FallbackSecret& FallbackSecret::Process() {
  static FallbackSecret* const kProcess = new FallbackSecret(platform::random::SystemSource());
  return *kProcess;
}

}  // namespace veltra::core::token::internal
