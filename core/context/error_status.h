// How a failed operation is answered over HTTP: one table from an error's
// kind (base::ErrorCode) to a status and the text of the answer's "error",
// for every route and for the authentication middleware.
//
//   kind              status  "error"
//   kInvalidArgument  400     the error's text
//   kUnauthenticated  401     the error's text (drop the credential)
//   kReused           401     the error's text (drop the credential)
//   kDenied           403     the error's text (keep the credential)
//   kNotFound         404     the error's text
//   kUnavailable      503     "storage unavailable" (retry later)
//   kFull             503     "storage full" (retry later)
//   kNotSupported     501     the error's text
//   kInternal         500     the error's text
//   kUnknown          500     the error's text
//
// A store's error of kind kUnavailable may name its address and one of kind
// kFull may be the server's own text: neither reaches a client, whose answer
// carries the fixed text above.
#ifndef VELTRA_CORE_CONTEXT_ERROR_STATUS_H_
#define VELTRA_CORE_CONTEXT_ERROR_STATUS_H_

#include <string_view>

#include "veltra/base/error.h"

namespace veltra::core::context {

struct ErrorStatus {
  int Status = 500;
  // The answer's "error" text when it is fixed; empty when the answer
  // carries the error's own text.
  std::string_view Text;
  // For a fixed text, the whole JSON answer {"error":<Text>}; else empty.
  std::string_view Body;
};

// The row of `code` in the table above.
ErrorStatus StatusOf(base::ErrorCode code) noexcept;

}  // namespace veltra::core::context

#endif  // VELTRA_CORE_CONTEXT_ERROR_STATUS_H_
