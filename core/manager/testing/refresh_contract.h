// A reusable GoogleTest suite, `RefreshContract`, that checks the Manager's
// refresh tokens over a given store: every way out of an account (logout,
// kick-out, logout of every token, disabling) reaches the refresh tokens,
// a family ends a fixed time after its login however often it is
// refreshed, and a refresh that the store fails part-way leaves the
// presented refresh token usable, so that a retry is never taken for reuse.
//
// The Manager runs over a FailingStore wrapping the store the factory
// makes. Instantiate it in a store's test:
//
//   INSTANTIATE_TEST_SUITE_P(Memory, RefreshContract,
//                            RefreshContractStores("memory", [] { return NewStorage(); }));
//
// Each test calls the factory once and expects an empty store.
#ifndef VELTRA_CORE_MANAGER_TESTING_REFRESH_CONTRACT_H_
#define VELTRA_CORE_MANAGER_TESTING_REFRESH_CONTRACT_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "veltra/core/adapter/testing/failing_store.h"
#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"

namespace veltra::core::manager::testing {

// A factory of new, empty stores, with a name (letters, digits and "_"
// only) that ends the names of the tests that use it.
struct RefreshStore {
  std::string Name;
  std::function<std::shared_ptr<adapter::Storage>()> Make;
};
void PrintTo(const RefreshStore& store, std::ostream* os);

class RefreshContract : public ::testing::TestWithParam<RefreshStore> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The Manager over `store_`, made at the first call (so that a test may
  // change `cfg_` before).
  Manager& mgr();
  // LoginWithRefresh that must succeed.
  TokenPair mustLogin(std::string_view loginID, std::string_view device);
  // Refresh that must succeed.
  TokenPair mustRefresh(std::string_view refreshToken);
  // The text of Refresh's error, "" when it succeeded.
  std::string refreshError(std::string_view refreshToken);

  std::shared_ptr<adapter::Storage> inner_;
  std::shared_ptr<adapter::testing::FailingStore> store_;
  std::shared_ptr<config::Config> cfg_ = config::DefaultConfig();
  std::shared_ptr<Manager> mgr_;
};

// The parameter generator for INSTANTIATE_TEST_SUITE_P over one factory.
::testing::internal::ParamGenerator<RefreshStore> RefreshContractStores(
    std::string name, std::function<std::shared_ptr<adapter::Storage>()> factory);

}  // namespace veltra::core::manager::testing

#endif  // VELTRA_CORE_MANAGER_TESTING_REFRESH_CONTRACT_H_
