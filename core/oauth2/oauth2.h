// The OAuth2 server record the Manager builds beside itself: the store, the
// registered clients and the lifetimes of authorization codes and tokens.
#ifndef VELTRA_CORE_OAUTH2_OAUTH2_H_
#define VELTRA_CORE_OAUTH2_OAUTH2_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "veltra/core/adapter/storage.h"

namespace veltra::core::oauth2 {

// The name of an OAuth2 grant type, e.g. "authorization_code".
using GrantType = std::string;

// A registered client application.
struct Client {
  std::string ClientID;
  std::string ClientSecret;
  std::vector<std::string> RedirectURIs;
  std::vector<GrantType> GrantTypes;
  std::vector<std::string> Scopes;
};

// Lifetime of an authorization code and of an issued access token.
inline constexpr adapter::Duration kCodeExpiration = std::chrono::minutes(10);
inline constexpr adapter::Duration kTokenExpiration = std::chrono::hours(2);

class OAuth2Server {
 public:
  using ClientMap = std::map<std::string, std::shared_ptr<Client>, std::less<>>;

  // An empty client table. Throws base::Fault when `storage` is null.
  OAuth2Server(std::shared_ptr<adapter::Storage> storage, adapter::Duration codeExpiration,
               adapter::Duration tokenExpiration);

  OAuth2Server(const OAuth2Server&) = delete;
  OAuth2Server& operator=(const OAuth2Server&) = delete;

  const std::shared_ptr<adapter::Storage>& GetStorage() const { return storage_; }
  const ClientMap& GetClients() const { return clients_; }
  adapter::Duration GetCodeExpiration() const { return codeExpiration_; }
  adapter::Duration GetTokenExpiration() const { return tokenExpiration_; }

 private:
  const std::shared_ptr<adapter::Storage> storage_;
  ClientMap clients_;
  const adapter::Duration codeExpiration_;
  const adapter::Duration tokenExpiration_;
};

// An OAuth2Server over `storage` with no clients, kCodeExpiration and
// kTokenExpiration.
std::shared_ptr<OAuth2Server> NewOAuth2Server(std::shared_ptr<adapter::Storage> storage);

}  // namespace veltra::core::oauth2

#endif  // VELTRA_CORE_OAUTH2_OAUTH2_H_
