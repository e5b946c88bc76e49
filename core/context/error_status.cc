/*
 * Maps an error's kind to an HTTP status with one switch; just the two storage kinds answered with
 * 503 also fill in the fixed text and its JSON body.
 */
#include "veltra/core/context/error_status.h"

namespace veltra::core::context {

ErrorStatus StatusOf(base::ErrorCode code) noexcept {
  using base::ErrorCode;
  // With no default label, a compiler can warn when a new enumerator lacks a case.
  switch (code) {
    case ErrorCode::kInvalidArgument:
      return {400, {}, {}};
    case ErrorCode::kUnauthenticated:
    case ErrorCode::kReused:
      return {401, {}, {}};
    case ErrorCode::kDenied:
      return {403, {}, {}};
    case ErrorCode::kNotFound:
      return {404, {}, {}};
    case ErrorCode::kUnavailable:
      return {503, "storage unavailable", R"({"error":"storage unavailable"})"};
    case ErrorCode::kFull:
      return {503, "storage full", R"({"error":"storage full"})"};
    case ErrorCode::kNotSupported:
      return {501, {}, {}};
    case ErrorCode::kInternal:
    case ErrorCode::kUnknown:
      return {500, {}, {}};
  }
  // Reached by a value that matches no enumerator.
  return {500, {}, {}};
}

}  // namespace veltra::core::context
