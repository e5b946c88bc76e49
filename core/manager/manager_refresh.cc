// Logins with refresh tokens: rotation, and a reused refresh token ending its
// whole family.
#include <utility>

#include "veltra/core/manager/internal/manager_counters.h"
#include "veltra/core/manager/internal/manager_key.h"
#include "veltra/core/manager/manager.h"

namespace veltra::core::manager {

base::Result<TokenPair> Manager::LoginWithRefresh(std::string_view loginID) {
  return loginWithRefresh(loginID, kDefaultDevice);
}

base::Result<TokenPair> Manager::LoginWithRefresh(std::string_view loginID,
                                                  std::initializer_list<std::string_view> device) {
  return loginWithRefresh(loginID, device.size() == 0 ? kDefaultDevice : *device.begin());
}

base::Result<TokenPair> Manager::loginWithRefresh(std::string_view loginID,
                                                  std::string_view device) {
  base::Result<std::string> access = login(loginID, device);
  if (!access) return base::Fail(std::move(access.error()));
  base::Result<std::string> refresh = refreshManager_->Start(loginID, device, *access);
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
  // Refused before it is used up: the account may be allowed back.
  if (base::Status st = checkEnabled(grant->LoginID); !st) return base::Fail(std::move(st.error()));
  base::Result<bool> used = refreshManager_->Use(refreshToken);
  if (!used) return base::Fail(std::move(used.error()));
  if (!*used) {
    // Used before: someone else holds a copy. End everything it reaches.
    endFamily(grant->FamilyID);
    if (counters_) counters_->RefreshReuses.Increment();
    return base::Fail(base::ErrorCode::kReused, "refresh token reused");
  }
  base::Result<std::string> access = login(grant->LoginID, grant->Device);
  if (!access) return base::Fail(std::move(access.error()));
  base::Result<std::string> next = refreshManager_->Rotate(*grant, *access);
  if (!next) {
    endToken(*access, grant->LoginID).IgnoreError();
    return base::Fail(std::move(next.error()));
  }
  if (counters_) counters_->Refreshes.Increment();
  return TokenPair{std::move(*access), std::move(*next)};
}

void Manager::endFamily(std::string_view familyID) {
  base::Result<std::vector<std::string>> tokens = refreshManager_->EndFamily(familyID);
  if (!tokens) return;
  for (const std::string& token : *tokens) endToken(token).IgnoreError();
}

}  // namespace veltra::core::manager
