/*
 * Pins how the access lifetime follows from the configured timeout, that a refresh token manager
 * comes with a token generator tied to the config object it was given, and that null arguments
 * throw base::Fault. The config is shared by pointer, so a test can change it after the manager
 * exists and see the effect.
 */
#include "veltra/core/security/refresh_token.h"

#include <gtest/gtest.h>

#include "veltra/base/error.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::core::security {
namespace {

using std::chrono::seconds;

TEST(RefreshTokenManagerTest, AccessTTLFollowsTimeout) {
  const struct {
    int64_t Timeout;
    adapter::Duration Want;
  } cases[] = {
      {7200, seconds(7200)},
      {2592000, seconds(2592000)},
      {0, adapter::Duration(7'200'000'000'000)},  // no Timeout: two hours
      {-5, seconds(-5)},                          // negative: kept as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessTTLFor(c.Timeout), c.Want) << c.Timeout;
  }
}

TEST(RefreshTokenManagerTest, BuildsItsOwnGeneratorOverTheSameConfig) {
  auto store = storage::memory::NewStorage();
  auto cfg = config::DefaultConfig();
  cfg->Timeout = 0;
  auto refresh = NewRefreshTokenManager(store, cfg);
  EXPECT_EQ(refresh->GetStorage(), store);
  EXPECT_EQ(refresh->GetRefreshTTL(), seconds(2592000));
  EXPECT_EQ(refresh->GetAccessTTL(), std::chrono::hours(2));
  ASSERT_NE(refresh->GetTokenGenerator(), nullptr);

  // The generator reads the shared record at each call.
  cfg->TokenStyle = config::kTokenStyleRandom64;
  // The style was set after the manager was built, so a 64-character token shows that the
  // generator did not take a copy at construction.
  auto token = refresh->GetTokenGenerator()->Generate("1000", "default");
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->size(), 64u);
}

TEST(RefreshTokenManagerTest, NullArgumentsAreFaults) {
  auto store = storage::memory::NewStorage();
  EXPECT_THROW(NewRefreshTokenManager(store, nullptr), base::Fault);
  EXPECT_THROW(NewRefreshTokenManager(nullptr, config::DefaultConfig()), base::Fault);
  // Calls the constructor directly: the class rejects a null second argument by itself, without
  // the factory.
  EXPECT_THROW(RefreshTokenManager(store, nullptr, kRefreshTTL, kDefaultAccessTTL), base::Fault);
}

}  // namespace
}  // namespace veltra::core::security
