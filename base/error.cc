/*
 * Builds errors as immutable, shared representations and links them into cause chains. Both forms
 * of wrapping end in one function that composes the joined text and then moves the cause in. The
 * chain search later follows those links, comparing representations rather than texts.
 */
#include "veltra/base/error.h"

#include <utility>

namespace veltra::base {

std::string_view ErrorCodeName(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::kUnknown:
      return "unknown";
    case ErrorCode::kNotFound:
      return "not found";
    case ErrorCode::kInvalidArgument:
      return "invalid argument";
    case ErrorCode::kUnauthenticated:
      return "unauthenticated";
    case ErrorCode::kReused:
      return "reused";
    case ErrorCode::kDenied:
      return "denied";
    case ErrorCode::kUnavailable:
      return "unavailable";
    case ErrorCode::kFull:
      return "full";
    case ErrorCode::kNotSupported:
      return "not supported";
    case ErrorCode::kInternal:
      return "internal";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

Error::Error(std::string text)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr, ErrorCode::kUnknown})) {}

Error::Error(ErrorCode code, std::string text)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr, code})) {}

Error Error::Wrap(std::string_view context, Error cause) {
  // Read before the move, since argument evaluation order would not guarantee it inside the call.
  const ErrorCode code = cause.Code();
  return Wrap(code, context, std::move(cause));
}

Error Error::Wrap(ErrorCode code, std::string_view context, Error cause) {
  std::string text;
  // The 2 is for ": "; "b" around "storage full" needs 1 + 2 + 12 = 15 characters.
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::make_shared<const Rep>(
      Rep{std::move(text), std::make_unique<const Error>(std::move(cause)), code}));
}

bool Error::Is(const Error& target) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace veltra::base
