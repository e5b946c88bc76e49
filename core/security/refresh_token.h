// Refresh tokens with rotation and reuse detection.
//
// A login with refresh starts a family: the account and device it was for,
// the tokens issued to it and its refresh tokens. Each refresh uses up the
// refresh token presented and issues the next one of the same family; a
// refresh token presented after it was used shows a copy in other hands, and
// the caller then ends the whole family. Keys (each living kRefreshTTL from
// its last write):
//   "veltra:refresh:<sha256 hex of the refresh token>"       its family id
//   "veltra:refresh-live:<sha256 hex of the refresh token>"  its family id,
//                                                            taken when used
//   "veltra:refresh-family:<family id>"       "<n>:" + login id (n bytes) +
//                                             device; gone once it ended
//   "veltra:refresh-family-tokens:<family id>" the index of its tokens
// A refresh token is 32 random bytes in unpadded base64url; the store holds
// only its SHA-256, so a copy of the store yields no working refresh token.
#ifndef VELTRA_CORE_SECURITY_REFRESH_TOKEN_H_
#define VELTRA_CORE_SECURITY_REFRESH_TOKEN_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/core/adapter/storage.h"
#include "veltra/core/config/config.h"
#include "veltra/core/token/token.h"
#include "veltra/platform/env/env.h"

namespace veltra::core::security {

// Lifetime of a refresh token.
inline constexpr adapter::Duration kRefreshTTL = std::chrono::hours(24 * 30);
// Lifetime of an access token when the configuration's Timeout is 0.
inline constexpr adapter::Duration kDefaultAccessTTL = std::chrono::hours(2);

// The family a refresh token belongs to.
struct RefreshGrant {
  std::string FamilyID;
  std::string LoginID;
  std::string Device;
};

class RefreshTokenManager {
 public:
  // Throws base::Fault when `storage` or `tokenGen` is null.
  RefreshTokenManager(std::shared_ptr<adapter::Storage> storage,
                      std::shared_ptr<token::Generator> tokenGen, adapter::Duration refreshTTL,
                      adapter::Duration accessTTL,
                      const platform::env::Env& env = platform::env::Env::Default());

  // Starts a family for (`loginID`, `device`) holding `accessToken` and
  // answers its first refresh token. Fails with the store's or the random
  // source's error.
  base::Result<std::string> Start(std::string_view loginID, std::string_view device,
                                  std::string_view accessToken);

  // The live family of `refreshToken`, used or not. Fails with "invalid
  // refresh token" when it is unknown, expired or its family ended.
  base::Result<RefreshGrant> Find(std::string_view refreshToken);

  // Uses `refreshToken` up: true for exactly one caller however many race,
  // false once it has been used.
  base::Result<bool> Use(std::string_view refreshToken);

  // Adds `accessToken` to the family and answers the family's next refresh
  // token. Fails with "refresh token reused" when the family ended meanwhile
  // (the caller then ends `accessToken`).
  base::Result<std::string> Rotate(const RefreshGrant& grant, std::string_view accessToken);

  // Ends the family: none of its refresh tokens works afterwards. Answers
  // the tokens it held, for the caller to end.
  base::Result<std::vector<std::string>> EndFamily(std::string_view familyID);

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
  const std::shared_ptr<platform::random::Source> random_;

  base::Result<std::string> issue(std::string_view familyID);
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
