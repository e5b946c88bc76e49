// A reusable GoogleTest suite, `StorageContract`, that checks a `Storage`
// implementation against the behaviour every store must give: text passing
// through unchanged, the missing-key errors, permanent and expiring entries,
// SetIfExists, Keys, Clear, and a non-text value that is either kept exactly
// or refused with an error.
//
// The suite needs no control of time and relies on no particular rounding
// of expiries, so any store can run it. Instantiate it in a store's test:
//
//   INSTANTIATE_TEST_SUITE_P(Memory, StorageContract,
//                            ContractStores("memory", [] { return memory::NewStorage(); }));
//
// with `using veltra::core::adapter::testing::StorageContract` (and
// `ContractStores`) in scope. Each test calls the factory once and expects an
// empty store. Use `ContractStores` rather than `::testing::Values`: it lives
// in this library, so using it links the suite's tests into the program.
#ifndef VELTRA_CORE_ADAPTER_TESTING_STORAGE_CONTRACT_H_
#define VELTRA_CORE_ADAPTER_TESTING_STORAGE_CONTRACT_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "veltra/core/adapter/storage.h"

namespace veltra::core::adapter::testing {

// Makes a new, empty store.
using StorageFactory = std::function<std::shared_ptr<Storage>()>;

// A factory with a name (letters, digits and "_" only), which ends the names
// of the tests that use it.
struct ContractStore {
  std::string Name;
  StorageFactory Make;
};
void PrintTo(const ContractStore& store, std::ostream* os);

class StorageContract : public ::testing::TestWithParam<ContractStore> {
 protected:
  void SetUp() override;

  std::shared_ptr<Storage> store_;
};

// The parameter generator for INSTANTIATE_TEST_SUITE_P over one factory.
::testing::internal::ParamGenerator<ContractStore> ContractStores(std::string name,
                                                                  StorageFactory factory);

}  // namespace veltra::core::adapter::testing

#endif  // VELTRA_CORE_ADAPTER_TESTING_STORAGE_CONTRACT_H_
