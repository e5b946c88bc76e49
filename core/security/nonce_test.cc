/*
 * Checks that the factory keeps the given store, sets the five-minute lifetime and refuses a null
 * store.
 */
#include "veltra/core/security/nonce.h"

#include <gtest/gtest.h>

#include "veltra/base/error.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::core::security {
namespace {

TEST(NonceManagerTest, HoldsTheStoreAndAFiveMinuteTTL) {
  auto store = storage::memory::NewStorage();
  auto nonces = NewNonceManager(store);
  EXPECT_EQ(nonces->GetStorage(), store);
  // In nanoseconds: 300 seconds, which is five minutes.
  EXPECT_EQ(nonces->GetTTL(), adapter::Duration(300'000'000'000));
}

TEST(NonceManagerTest, NullStoreIsAFault) { EXPECT_THROW(NewNonceManager(nullptr), base::Fault); }

}  // namespace
}  // namespace veltra::core::security
