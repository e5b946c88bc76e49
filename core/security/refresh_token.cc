/*
 * Issues refresh tokens in families and detects the second use of one. Each token has a record
 * that maps its hash to the family and a live key that is taken on use; a record without a live
 * key marks a used token. A caller finds the family with Find, claims the token with Use, and then
 * either rotates or, when Use answers false, ends the family. All changing state lives in the
 * store, so races are settled by its atomic operations.
 */
#include "veltra/core/security/refresh_token.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "veltra/base/error.h"
#include "veltra/platform/crypto/crypto.h"

namespace veltra::core::security {
namespace {

constexpr std::string_view kRefreshPrefix = "veltra:refresh:";
constexpr std::string_view kLivePrefix = "veltra:refresh-live:";
constexpr std::string_view kFamilyPrefix = "veltra:refresh-family:";
constexpr std::string_view kFamilyTokensPrefix = "veltra:refresh-family-tokens:";

std::string Join(std::string_view prefix, std::string_view part) {
  std::string key;
  key.reserve(prefix.size() + part.size());
  key.append(prefix).append(part);
  return key;
}

// The stored name of a refresh token: the hex of its SHA-256.
std::string HashOf(std::string_view refreshToken) {
  const platform::crypto::Digest d = platform::crypto::Sha256(refreshToken);
  return platform::crypto::Hex(d);
}

// "<n>:" + loginID (n bytes) + device.
std::string EncodeFamily(std::string_view loginID, std::string_view device) {
  // The length settles where the login id stops, so ids may contain colons: "1000" with "phone"
  // gives 4:1000phone, and "a:b" gives 3:a:bphone.
  std::string out = std::to_string(loginID.size());
  out.append(":").append(loginID).append(device);
  return out;
}

bool DecodeFamily(std::string_view text, RefreshGrant& grant) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + colon, n);
  // Rejects a missing or malformed number and a length beyond the text. Subtracting on the right
  // avoids the overflow that colon + 1 + n could give for a huge n. For 4:1000phone, n is 4 and 9
  // bytes remain.
  if (ec != std::errc() || end != text.data() + colon || n > text.size() - colon - 1) return false;
  grant.LoginID.assign(text.substr(colon + 1, n));
  grant.Device.assign(text.substr(colon + 1 + n));
  return true;
}

base::Result<std::string> RandomText(platform::random::Source& random, size_t bytes, bool hex) {
  std::array<uint8_t, 32> buf{};
  // `bytes` may be at most 32, the size of buf. The 32 of a refresh token encode to 43 characters,
  // the 16 of a family id to 32 hex digits.
  const std::span<uint8_t> out(buf.data(), bytes);
  if (base::Status st = random.Fill(out); !st) return base::Fail(std::move(st.error()));
  return hex ? platform::crypto::Hex(out) : platform::crypto::Base64UrlRaw(out);
}

std::unexpected<base::Error> Invalid() { return base::Fail("invalid refresh token"); }

}  // namespace

RefreshTokenManager::RefreshTokenManager(std::shared_ptr<adapter::Storage> storage,
                                         std::shared_ptr<token::Generator> tokenGen,
                                         adapter::Duration refreshTTL, adapter::Duration accessTTL,
                                         const platform::env::Env& env)
    : storage_(std::move(storage)),
      tokenGen_(std::move(tokenGen)),
      refreshTTL_(refreshTTL),
      accessTTL_(accessTTL),
      random_(env.Random) {
  if (!storage_) throw base::Fault("RefreshTokenManager: null storage");
  if (!tokenGen_) throw base::Fault("RefreshTokenManager: null token generator");
  if (!random_) throw base::Fault("RefreshTokenManager: null random source");
}

base::Result<std::string> RefreshTokenManager::issue(std::string_view familyID) {
  base::Result<std::string> token = RandomText(*random_, 32, false);
  if (!token) return token;
  const std::string hash = HashOf(*token);
  // The record first, so that a token that is live is always known.
  if (base::Status st = storage_->Set(Join(kRefreshPrefix, hash), familyID, refreshTTL_); !st) {
    return base::Fail(std::move(st.error()));
  }
  // If this fails, the record above stays until it expires, but its token was never handed out.
  if (base::Status st = storage_->Set(Join(kLivePrefix, hash), familyID, refreshTTL_); !st) {
    return base::Fail(std::move(st.error()));
  }
  return token;
}

// Writes the family record before the first refresh token, since Find refuses a token whose family
// record is absent. A failure part way leaves the earlier keys to run out with refreshTTL_.
base::Result<std::string> RefreshTokenManager::Start(std::string_view loginID,
                                                     std::string_view device,
                                                     std::string_view accessToken) {
  base::Result<std::string> family = RandomText(*random_, 16, true);
  if (!family) return family;
  if (base::Status st =
          storage_->Set(Join(kFamilyPrefix, *family), EncodeFamily(loginID, device), refreshTTL_);
      !st) {
    return base::Fail(std::move(st.error()));
  }
  if (base::Status st =
          storage_->IndexAdd(Join(kFamilyTokensPrefix, *family), accessToken, refreshTTL_);
      !st) {
    return base::Fail(std::move(st.error()));
  }
  return issue(*family);
}

// Goes from hash to family id to family record. It reads the record that Use leaves in place, so a
// used token still leads to the family that has to be ended. Store errors also come back as an
// invalid token.
base::Result<RefreshGrant> RefreshTokenManager::Find(std::string_view refreshToken) {
  if (refreshToken.empty()) return Invalid();
  base::Result<adapter::Value> family = storage_->Get(Join(kRefreshPrefix, HashOf(refreshToken)));
  if (!family || !family->IsText()) return Invalid();
  RefreshGrant grant;
  grant.FamilyID = std::move(*family->Text());
  base::Result<adapter::Value> record = storage_->Get(Join(kFamilyPrefix, grant.FamilyID));
  if (!record || !record->IsText() || !DecodeFamily(*record->Text(), grant)) return Invalid();
  return grant;
}

// Answers false for an unknown or expired token too, so Find must come first to tell those from
// reuse.
base::Result<bool> RefreshTokenManager::Use(std::string_view refreshToken) {
  base::Result<std::optional<adapter::Value>> taken =
      storage_->GetDelete(Join(kLivePrefix, HashOf(refreshToken)));
  if (!taken) return base::Fail(std::move(taken.error()));
  return taken->has_value();
}

base::Result<std::string> RefreshTokenManager::Rotate(const RefreshGrant& grant,
                                                      std::string_view accessToken) {
  if (base::Status st =
          storage_->IndexAdd(Join(kFamilyTokensPrefix, grant.FamilyID), accessToken, refreshTTL_);
      !st) {
    return base::Fail(std::move(st.error()));
  }
  base::Result<std::string> next = issue(grant.FamilyID);
  if (!next) return next;
  // Extends the family only while it lives; EndFamily deletes the family
  // before it lists the tokens, so either it sees the token added above or
  // this finds the family gone.
  base::Result<bool> alive = storage_->SetIfExists(
      Join(kFamilyPrefix, grant.FamilyID), EncodeFamily(grant.LoginID, grant.Device), refreshTTL_);
  if (!alive) return base::Fail(std::move(alive.error()));
  // The new refresh token is already stored at this point, but Find will refuse it because its
  // family record is gone.
  if (!*alive) return base::Fail("refresh token reused");
  return next;
}

base::Result<std::vector<std::string>> RefreshTokenManager::EndFamily(std::string_view familyID) {
  if (base::Status st = storage_->Delete(Join(kFamilyPrefix, familyID)); !st) {
    return base::Fail(std::move(st.error()));
  }
  const std::string tokensKey = Join(kFamilyTokensPrefix, familyID);
  base::Result<std::vector<std::string>> tokens = storage_->IndexMembers(tokensKey);
  if (!tokens) return tokens;
  // The tokens are already in hand and the caller needs them, so a failed delete does not fail the
  // call; the key expires by itself.
  storage_->Delete(tokensKey).IgnoreError();
  return tokens;
}

adapter::Duration AccessTTLFor(int64_t timeoutSeconds) {
  const adapter::Duration d = std::chrono::seconds(timeoutSeconds);
  return d == adapter::Duration::zero() ? kDefaultAccessTTL : d;
}

std::shared_ptr<RefreshTokenManager> NewRefreshTokenManager(
    std::shared_ptr<adapter::Storage> storage, std::shared_ptr<config::Config> cfg,
    const platform::env::Env& env) {
  if (!cfg) throw base::Fault("RefreshTokenManager: null config");
  // Read before the next statement moves cfg away: within one call the order of argument
  // evaluation is not fixed.
  const adapter::Duration accessTTL = AccessTTLFor(cfg->Timeout);
  return std::make_shared<RefreshTokenManager>(
      std::move(storage), token::NewGenerator(std::move(cfg), env), kRefreshTTL, accessTTL, env);
}

}  // namespace veltra::core::security
