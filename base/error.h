// Error values and results.
//
// Every operation that can fail returns `Status` (no value) or `Result<T>`,
// both `std::expected` over `Error` and both [[nodiscard]]: a caller that
// drops one gets a warning. A caller that means to drop one says so with
// `IgnoreError()`: `storage->Delete(key).IgnoreError();`. An `Error` carries a lower-case text, a
// kind (`ErrorCode`) and, when it was built by `Wrap`, the error that caused it: the text then
// reads "<context>: <cause text>" and the cause stays reachable through `Cause()`.
//
// Callers decide by kind, never by text: `if (e.Code() == ErrorCode::kUnavailable) ...`. The
// kind is set where the error is made; `Wrap` keeps the cause's kind unless given another.
//
// Conditions that indicate a programming error or a broken environment are
// not errors but faults: they are thrown as `Fault` and unwind the caller.
#ifndef VELTRA_BASE_ERROR_H_
#define VELTRA_BASE_ERROR_H_

#include <version>  // defines __GLIBCXX__ for the test below

// clang 16 implements what libstdc++ 12's <expected> needs but announces an
// older __cpp_concepts, for which that header declares nothing. The value is
// raised for that one header only; a translation unit that includes
// <expected> before this header must define __cpp_concepts=202002L itself.
#if defined(__clang__) && defined(__GLIBCXX__) && __cplusplus > 202002L && __cpp_concepts < 202002L
#pragma push_macro("__cpp_concepts")
#undef __cpp_concepts
#define __cpp_concepts 202002L
#include <expected>
#pragma pop_macro("__cpp_concepts")
#else
#include <expected>
#endif
#if !defined(__cpp_lib_expected)
#error \
    "std::expected is missing: with clang and libstdc++ 12, include veltra headers before <expected> or define __cpp_concepts=202002L"
#endif

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace veltra::base {

// What kind of failure an error reports: what a caller can do about it.
enum class ErrorCode : uint8_t {
  // No kind was given: an error made from a text alone (an application's or
  // a third-party store's). Treated as an internal failure.
  kUnknown,
  // What was asked for is not there: a missing or expired key, a member or
  // record that does not exist. For a store read this is the definite answer
  // "gone", never "could not tell".
  kNotFound,
  // The caller's input cannot be used (a login id that is not UTF-8, a bad
  // option or flag value). Retrying with the same input fails again.
  kInvalidArgument,
  // The credential presented is not, or no longer, valid: not logged in, an
  // unknown, expired or ended token or refresh token. The client should drop
  // it and log in again.
  kUnauthenticated,
  // A single-use credential was presented again (a refresh token that was
  // already used up); its family has been ended.
  kReused,
  // The request is refused as such for now, the credential being fine (the
  // account is disabled): keep the credential, do not retry at once.
  kDenied,
  // The store (or another service the operation needs) could not be reached
  // or did not answer in time, or is not serving for now (a failover, a
  // loading replica). Nothing is known about the outcome of a write; retrying
  // later may succeed.
  kUnavailable,
  // The store has no room for the write (its memory budget, or a server's own
  // memory limit); nothing was stored. Retrying later may succeed.
  kFull,
  // The operation is not offered here (a store without indexes).
  kNotSupported,
  // A broken expectation: an answer of the wrong form from a peer, a record
  // that does not decode, a source of randomness that failed.
  kInternal,
};

// The kind's name in lower case with blanks ("not found", "unavailable"...),
// for logs and test messages.
std::string_view ErrorCodeName(ErrorCode code) noexcept;

class Error {
 public:
  // An error with `text`, no cause and no kind (kUnknown).
  explicit Error(std::string text);

  // An error of kind `code` with `text` and no cause.
  Error(ErrorCode code, std::string text);

  // An error whose text is `context` + ": " + the cause's text, holding
  // `cause` so that callers can inspect it. It has the cause's kind.
  static Error Wrap(std::string_view context, Error cause);

  // The same, of kind `code` instead of the cause's.
  static Error Wrap(ErrorCode code, std::string_view context, Error cause);

  // The full text, cause included.
  const std::string& Text() const noexcept { return rep_->Text; }

  // The kind of this error.
  ErrorCode Code() const noexcept { return rep_->Code; }

  // The wrapped error, or nullptr when this error has no cause.
  const Error* Cause() const noexcept { return rep_->Cause.get(); }

  // True when this error, or any error in its cause chain, is the very value
  // `target` (copies of one error share its identity; equal texts do not).
  bool Is(const Error& target) const noexcept;

  // True when both name the same value.
  bool SameAs(const Error& other) const noexcept { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string Text;
    std::unique_ptr<const Error> Cause;
    ErrorCode Code = ErrorCode::kUnknown;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// Success, or the `Error` that made an operation fail. Everything
// `std::expected<void, Error>` offers works on it unchanged.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(std::expected<void, Error> other) : std::expected<void, Error>(std::move(other)) {}

  // Drops this status on purpose: the caller does not care whether the
  // operation failed.
  void IgnoreError() const noexcept {}
};

// A `T`, or the `Error` that kept an operation from producing one.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}

  // Drops this result, value or error, on purpose.
  void IgnoreError() const noexcept {}
};

// Shorthands for returning failures:
// `return base::Fail(base::ErrorCode::kUnauthenticated, "not login");`.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(ErrorCode code, std::string text) {
  return std::unexpected<Error>(Error(code, std::move(text)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> FailWrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(context, std::move(cause)));
}
inline std::unexpected<Error> FailWrap(ErrorCode code, std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(code, context, std::move(cause)));
}

// A success value for `Status`.
inline Status Ok() { return {}; }

// A fault: thrown, never returned. Nothing in the library catches it.
class Fault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace veltra::base

#endif  // VELTRA_BASE_ERROR_H_
