/*
 * Checks that the factory keeps the given store, starts without clients, sets the standard
 * lifetimes and refuses a null store.
 */
#include "veltra/core/oauth2/oauth2.h"

#include <gtest/gtest.h>

#include "veltra/base/error.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::core::oauth2 {
namespace {

TEST(OAuth2ServerTest, StartsWithNoClientsAndTheStandardLifetimes) {
  auto store = storage::memory::NewStorage();
  auto server = NewOAuth2Server(store);
  EXPECT_EQ(server->GetStorage(), store);
  EXPECT_TRUE(server->GetClients().empty());
  // Duration counts nanoseconds: 600 seconds make ten minutes, and 7200 seconds below make two
  // hours.
  EXPECT_EQ(server->GetCodeExpiration(), adapter::Duration(600'000'000'000));
  EXPECT_EQ(server->GetTokenExpiration(), adapter::Duration(7'200'000'000'000));
}

TEST(OAuth2ServerTest, NullStoreIsAFault) { EXPECT_THROW(NewOAuth2Server(nullptr), base::Fault); }

}  // namespace
}  // namespace veltra::core::oauth2
