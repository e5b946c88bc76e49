// The core's re-export layer: what an application needs from the core under
// the one name space `veltra::core`.
//
// The string helpers of core/utils are the very same functions under the
// same names (using-declarations). The error catalogue and the codes are in
// core/errors.h.
#ifndef VELTRA_CORE_VELTRA_H_
#define VELTRA_CORE_VELTRA_H_

#include "core/errors.h"
#include "core/utils/utils.h"

namespace veltra::core {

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
