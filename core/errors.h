// The error catalogue: named error values and numeric codes offered to
// applications that build on the library.
//
// Each error value carries its text and a kind (base::ErrorCode, noted after
// each text below), and no cause.
// All fourteen are created once, in the order below, while the process
// starts; each function returns that one value for the life of the process,
// so `err.Is(core::ErrNotLogin())` recognises it. The library's own
// operations report failures with texts of their own and never return these.
// The catalogue does not tie error values to codes.
#ifndef VELTRA_CORE_ERRORS_H_
#define VELTRA_CORE_ERRORS_H_

#include "veltra/base/error.h"

namespace veltra::core {

// "authentication required: user not logged in" (kUnauthenticated)
const base::Error& ErrNotLogin();
// "invalid token: the token is malformed or corrupted" (kUnauthenticated)
const base::Error& ErrTokenInvalid();
// "token expired: please login again to get a new token" (kUnauthenticated)
const base::Error& ErrTokenExpired();
// "account disabled: this account has been temporarily or permanently disabled" (kDenied)
const base::Error& ErrAccountDisabled();
// "permission denied: you don't have the required permission" (kDenied)
const base::Error& ErrPermissionDenied();
// "role denied: you don't have the required role" (kDenied)
const base::Error& ErrRoleDenied();
// "session not found: the session may have expired or been deleted" (kNotFound)
const base::Error& ErrSessionNotFound();
// "account not found: no account associated with this identifier" (kNotFound)
const base::Error& ErrAccountNotFound();
// "kicked out: this session has been forcibly terminated" (kUnauthenticated)
const base::Error& ErrKickedOut();
// "session inactive: the session has exceeded the inactivity timeout" (kUnauthenticated)
const base::Error& ErrActiveTimeout();
// "max login limit: maximum number of concurrent logins reached" (kDenied)
const base::Error& ErrMaxLoginCount();
// "storage unavailable: unable to connect to storage backend" (kUnavailable)
const base::Error& ErrStorageUnavailable();
// "invalid login ID: the login identifier cannot be empty" (kInvalidArgument)
const base::Error& ErrInvalidLoginID();
// "invalid device: the device identifier is not valid" (kInvalidArgument)
const base::Error& ErrInvalidDevice();

// Codes. The first six carry the numbers of the HTTP status codes of the same
// meaning; the library's own kinds count up from 10001. The authentication
// middleware's refusal carries CodeNotLogin. Their names are the documented
// interface's (no k prefix).
// NOLINTBEGIN(readability-identifier-naming)
inline constexpr int CodeSuccess = 200;
inline constexpr int CodeBadRequest = 400;
inline constexpr int CodeNotLogin = 401;
inline constexpr int CodePermissionDenied = 403;
inline constexpr int CodeNotFound = 404;
inline constexpr int CodeServerError = 500;
inline constexpr int CodeTokenInvalid = 10001;
inline constexpr int CodeTokenExpired = 10002;
inline constexpr int CodeAccountDisabled = 10003;
inline constexpr int CodeKickedOut = 10004;
inline constexpr int CodeActiveTimeout = 10005;
inline constexpr int CodeMaxLoginCount = 10006;
inline constexpr int CodeStorageError = 10007;
inline constexpr int CodeInvalidParameter = 10008;
inline constexpr int CodeSessionError = 10009;
// NOLINTEND(readability-identifier-naming)

}  // namespace veltra::core

#endif  // VELTRA_CORE_ERRORS_H_
