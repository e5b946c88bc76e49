// The Manager's background renewals: the memo of tokens renewed in the
// current second and the fixed executor that runs them. Private to the
// Manager's sources.
#ifndef VELTRA_CORE_MANAGER_INTERNAL_RENEWALS_H_
#define VELTRA_CORE_MANAGER_INTERNAL_RENEWALS_H_

#include <cstddef>

#include "veltra/base/executor.h"
#include "veltra/core/manager/internal/renewal_memo.h"
#include "veltra/core/manager/manager.h"

namespace veltra::core::manager {

struct Manager::Renewals {
  Renewals(size_t threads, size_t maxPending) : Executor(threads, maxPending) {}

  internal::RenewalMemo Memo;  // tokens renewed in the current second
  // After the memo, so that it stops before the memo goes.
  base::Executor Executor;
};

}  // namespace veltra::core::manager

#endif  // VELTRA_CORE_MANAGER_INTERNAL_RENEWALS_H_
