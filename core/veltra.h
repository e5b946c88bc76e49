// The core's re-export layer: what an application needs from the core under
// the one name space `veltra::core`.
//
// Every name here is the very function it re-exports (using-declarations),
// so it passes its arguments on and its results back unchanged:
//   DefaultConfig  - core/config: a fresh record of defaults on every call;
//   NewManager     - core/manager: a Manager over a store and a Config;
//   NewContext     - core/context: one request bound to one Manager;
//   the nine string helpers of core/utils.
// The error catalogue and the codes are in core/errors.h (included).
#ifndef VELTRA_CORE_VELTRA_H_
#define VELTRA_CORE_VELTRA_H_

#include "veltra/core/config/config.h"
#include "veltra/core/context/context.h"
#include "veltra/core/errors.h"
#include "veltra/core/manager/manager.h"
#include "veltra/core/utils/utils.h"

namespace veltra::core {

using config::DefaultConfig;
using context::NewContext;
using manager::NewManager;

using utils::ContainsString;
using utils::DefaultString;
using utils::IsEmpty;
using utils::IsNotEmpty;
using utils::MatchPattern;
using utils::MergeStrings;
using utils::RandomString;
using utils::RemoveString;
using utils::UniqueStrings;

}  // namespace veltra::core

#endif  // VELTRA_CORE_VELTRA_H_
