// Refresh tokens with rotation and reuse detection.
//
// A login with refresh starts a family: the account and device it was for,
// the tokens issued to it and its refresh tokens. Each refresh uses up the
// refresh token presented and issues the next one of the same family; a
// refresh token presented after it was used shows a copy in other hands, and
// the caller then ends the whole family.
//
// A family ends for good at the latest a fixed lifetime after its login (the
// family lifetime, kRefreshFamilyLifetime unless the caller gives another):
// no rotation extends it. Each refresh token must also be used within
// kRefreshTTL of its issue. Keys:
//   "veltra:refresh:<sha256 hex of the refresh token>"       its family id
//   "veltra:refresh-live:<sha256 hex of the refresh token>"  its family id,
//                                                            taken when used
//     (both kRefreshTTL from the token's issue, never past the family's end)
//   "veltra:refresh-family:<family id>"       "<n>:" + login id (n bytes) +
//                                             device; gone once it ended;
//                                             expires at the family's end
//   "veltra:refresh-family-tokens:<family id>" the index of its tokens
//   "veltra:refresh-families:<login id>"      the index of the account's
//                                             families
//   "veltra:refresh-family-of:<token>"        the family id of a token
//                                             issued with a refresh token
// A refresh token is 32 random bytes in unpadded base64url; the store holds
// only its SHA-256, so a copy of the store yields no working refresh token.
//
// Writes go one key at a time (the keys of a family need not share a
// Redis Cluster slot); a failed sequence takes back what it wrote.
#ifndef VELTRA_CORE_SECURITY_REFRESH_TOKEN_H_
#define VELTRA_CORE_SECURITY_REFRESH_TOKEN_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/core/adapter/storage.h"
#include "veltra/core/config/config.h"
#include "veltra/core/token/token.h"
#include "veltra/platform/env/env.h"

namespace veltra::core::security {

// How long a refresh token may wait for its use.
inline constexpr adapter::Duration kRefreshTTL = std::chrono::hours(24 * 30);
// The default absolute lifetime of a family, counted from its login.
inline constexpr adapter::Duration kRefreshFamilyLifetime = std::chrono::hours(24 * 90);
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

  // Starts a family for (`loginID`, `device`) holding `accessToken`, ending
  // `lifetime` from now (<= 0: kRefreshFamilyLifetime), and answers its
  // first refresh token. Fails with the store's or the random source's
  // error; what was written is then taken back as far as the store allows.
  base::Result<std::string> Start(std::string_view loginID, std::string_view device,
                                  std::string_view accessToken,
                                  adapter::Duration lifetime = kRefreshFamilyLifetime);

  // The live family of `refreshToken`, used or not. Fails with "invalid
  // refresh token" when it is unknown, expired or its family ended, and
  // with the store's error when the store could not answer.
  base::Result<RefreshGrant> Find(std::string_view refreshToken);

  // Uses `refreshToken` up: true for exactly one caller however many race,
  // false once it has been used. A delete, so it goes through on a store
  // that refuses new data.
  base::Result<bool> Use(std::string_view refreshToken);

  // Makes `refreshToken` of `familyID` usable again after a Use whose answer
  // was lost.
  base::Status Restore(std::string_view refreshToken, std::string_view familyID);

  // Adds `accessToken` to the family and answers the family's next refresh
  // token, without using up the one presented and without extending the
  // family (`lifetime` bounds what it writes, as in Start). Fails with
  // "invalid refresh token" when the family ended meanwhile, and with the
  // store's error; what it wrote is then taken back.
  base::Result<std::string> Rotate(const RefreshGrant& grant, std::string_view accessToken,
                                   adapter::Duration lifetime = kRefreshFamilyLifetime);

  // Takes back a refresh token Rotate answered that was never handed out,
  // and the link of `accessToken` to its family. Best effort.
  void Discard(std::string_view refreshToken, std::string_view accessToken);

  // Ends the family: none of its refresh tokens works afterwards. Answers
  // the tokens it held, for the caller to end.
  base::Result<std::vector<std::string>> EndFamily(std::string_view familyID);

  // The family `accessToken` was issued to, or none when it came from no
  // login with refresh (or its family's lifetime is over).
  base::Result<std::optional<std::string>> FamilyOf(std::string_view accessToken);

  // Forgets the family link of `accessToken`. Best effort.
  void Unlink(std::string_view accessToken);

  // Ends every family of `loginID`, each as EndFamily does, in a few
  // round trips whatever their number. The tokens they held are left to the
  // caller (they are also the account's tokens).
  base::Status EndFamilies(std::string_view loginID);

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

  base::Result<std::string> issue(std::string_view familyID, adapter::Duration lifetime);
  // Deletes the keys of a refresh token that was never handed out.
  void unissue(std::string_view refreshToken);
};

// The access lifetime for a configured Timeout (seconds): Timeout seconds,
// kDefaultAccessTTL when that is zero; a negative Timeout gives a negative
// duration, kept as it is.
adapter::Duration AccessTTLFor(int64_t timeoutSeconds);

// The family lifetime for a configured RefreshMaxLifetime (seconds):
// that many seconds, kRefreshFamilyLifetime when it is 0 or less.
adapter::Duration FamilyLifetimeFor(int64_t seconds);

// A RefreshTokenManager over `storage` with a new Generator over `cfg`, a
// refresh lifetime of kRefreshTTL and the access lifetime derived from
// `cfg->Timeout` (read now). Throws base::Fault when `cfg` is null.
std::shared_ptr<RefreshTokenManager> NewRefreshTokenManager(
    std::shared_ptr<adapter::Storage> storage, std::shared_ptr<config::Config> cfg,
    const platform::env::Env& env = platform::env::Env::Default());

}  // namespace veltra::core::security

#endif  // VELTRA_CORE_SECURITY_REFRESH_TOKEN_H_
