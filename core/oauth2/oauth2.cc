/*
 * Builds the OAuth2 server record over a given store, with the standard code and token lifetimes
 * supplied by the factory.
 */
#include "veltra/core/oauth2/oauth2.h"

#include <utility>

#include "veltra/base/error.h"

namespace veltra::core::oauth2 {

OAuth2Server::OAuth2Server(std::shared_ptr<adapter::Storage> storage,
                           adapter::Duration codeExpiration, adapter::Duration tokenExpiration)
    : storage_(std::move(storage)),
      codeExpiration_(codeExpiration),
      tokenExpiration_(tokenExpiration) {
  // Tests the member, since `storage` has been moved from by now and is null.
  if (!storage_) throw base::Fault("OAuth2Server: null storage");
}

std::shared_ptr<OAuth2Server> NewOAuth2Server(std::shared_ptr<adapter::Storage> storage) {
  return std::make_shared<OAuth2Server>(std::move(storage), kCodeExpiration, kTokenExpiration);
}

}  // namespace veltra::core::oauth2
