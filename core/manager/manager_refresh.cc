// Logins with refresh tokens: rotation, a reused refresh token ending its
// whole family, and the revocations that end families.
//
// A refresh writes everything it issues (the new token, its place in the
// family, the next refresh token) before it uses up the refresh token
// presented, and the use is a single delete: so a store that fails or is
// full part-way leaves the presented one usable, and a retry with it is a
// refresh like any other, never taken for reuse.
#include <utility>

#include "veltra/core/manager/internal/manager_counters.h"
#include "veltra/core/manager/internal/manager_key.h"
#include "veltra/core/manager/manager.h"

namespace veltra::core::manager {

adapter::Duration Manager::familyLifetime() const {
  return security::FamilyLifetimeFor(config_->RefreshMaxLifetime);
}

base::Result<TokenPair> Manager::LoginWithRefresh(std::string_view loginID) {
  return loginWithRefresh(loginID, kDefaultDevice);
}

base::Result<TokenPair> Manager::LoginWithRefresh(std::string_view loginID,
                                                  std::initializer_list<std::string_view> device) {
  // Only the first device counts: {"pc", "tv"} logs in on "pc", and {""} on the empty device, not
  // the default one.
  return loginWithRefresh(loginID, device.size() == 0 ? kDefaultDevice : *device.begin());
}

base::Result<TokenPair> Manager::loginWithRefresh(std::string_view loginID,
                                                  std::string_view device) {
  base::Result<std::string> access = login(loginID, device);
  if (!access) return base::Fail(std::move(access.error()));
  base::Result<std::string> refresh =
      refreshManager_->Start(loginID, device, *access, familyLifetime());
  if (!refresh) {
    endToken(*access, loginID).IgnoreError();
    return base::FailWrap("failed to issue refresh token", std::move(refresh.error()));
  }
  if (counters_) counters_->Logins.Increment();
  return TokenPair{std::move(*access), std::move(*refresh)};
}

base::Result<TokenPair> Manager::Refresh(std::string_view refreshToken) {
  base::Result<security::RefreshGrant> grant = refreshManager_->Find(refreshToken);
  if (!grant) return base::Fail(std::move(grant.error()));
  // Refused before anything is written: the account may be allowed back.
  // A store that cannot tell whether the account is disabled refuses too.
  if (base::Status st = checkEnabled(grant->LoginID); !st) return base::Fail(std::move(st.error()));
  // The new pair first; the kick-out a login may make spares this family.
  base::Result<std::string> access = login(grant->LoginID, grant->Device, grant->FamilyID);
  if (!access) return base::Fail(std::move(access.error()));
  base::Result<std::string> next = refreshManager_->Rotate(*grant, *access, familyLifetime());
  if (!next) {
    endToken(*access, grant->LoginID).IgnoreError();
    return base::Fail(std::move(next.error()));
  }
  // A kick-out can find the new token through the account mapping before
  // Rotate linked it to the family, and so end the token alone. It ends the
  // token before it reads the link: a token still live here will have its
  // family ended by it; one already gone was revoked, and so is the family.
  base::Result<std::optional<adapter::Value>> stillLive = storage_->Lookup(getTokenKey(*access));
  if (!stillLive || !*stillLive) {
    refreshManager_->Discard(*next, *access);
    if (!stillLive) {
      endToken(*access, grant->LoginID).IgnoreError();
      return base::Fail(std::move(stillLive.error()));
    }
    endFamily(grant->FamilyID).IgnoreError();
    return base::Fail(base::ErrorCode::kUnauthenticated, "invalid refresh token");
  }
  base::Result<bool> used = refreshManager_->Use(refreshToken);
  if (!used) {
    // The delete may have happened all the same: the presented token is
    // put back, so that the client's retry works.
    refreshManager_->Restore(refreshToken, grant->FamilyID).IgnoreError();
    refreshManager_->Discard(*next, *access);
    endToken(*access, grant->LoginID).IgnoreError();
    return base::Fail(std::move(used.error()));
  }
  if (!*used) {
    // Used before: someone else holds a copy. End everything it reaches,
    // the pair just made included.
    endFamily(grant->FamilyID).IgnoreError();
    endToken(*access, grant->LoginID).IgnoreError();
    if (counters_) counters_->RefreshReuses.Increment();
    return base::Fail(base::ErrorCode::kReused, "refresh token reused");
  }
  if (counters_) counters_->Refreshes.Increment();
  return TokenPair{std::move(*access), std::move(*next)};
}

base::Status Manager::endFamily(std::string_view familyID) {
  base::Result<std::vector<std::string>> tokens = refreshManager_->EndFamily(familyID);
  if (!tokens) return base::Fail(std::move(tokens.error()));
  std::optional<base::Error> failure;
  for (const std::string& token : *tokens) {
    base::Result<bool> ended = endToken(token);
    if (!ended) {
      if (!failure) failure = std::move(ended.error());
      continue;
    }
    refreshManager_->Unlink(token);
  }
  if (failure) return base::Fail(std::move(*failure));
  return base::Ok();
}

base::Status Manager::endFamilyOf(std::string_view tokenValue, std::string_view spare) {
  base::Result<std::optional<std::string>> family = refreshManager_->FamilyOf(tokenValue);
  if (!family) return base::Fail(std::move(family.error()));
  if (!*family) return base::Ok();
  if (**family == spare) {
    refreshManager_->Unlink(tokenValue);
    return base::Ok();
  }
  return endFamily(**family);
}

}  // namespace veltra::core::manager
