/*
 * Holds the catalogue as one immutable array of error values and hands out references into it.
 * Values() builds the array on its first call, and built_at_start makes that call during static
 * initialisation. Each public function then picks its element by an Index enumerator, so the
 * array's order and the enumerators' order have to agree.
 */
#include "veltra/core/errors.h"

#include <array>

namespace veltra::core {
namespace {

// Positions in the catalogue. Nothing but position ties a name to its text, so a new name must be
// inserted at the same place here and in the initializers of Values(). For example
// kAccountDisabled is 3 and selects the fourth initializer, "account disabled: ...".
enum Index {
  kNotLogin,
  kTokenInvalid,
  kTokenExpired,
  kAccountDisabled,
  kPermissionDenied,
  kRoleDenied,
  kSessionNotFound,
  kAccountNotFound,
  kKickedOut,
  kActiveTimeout,
  kMaxLoginCount,
  kStorageUnavailable,
  kInvalidLoginID,
  kInvalidDevice,
  // Must stay last: its value, 14, is the number of names above it and so the size of the array.
  kCount,
};

using Catalogue = std::array<base::Error, kCount>;

// The values, built in table order on first use. They are never destroyed,
// so they stay valid for threads and static destructors that run while the
// process exits.
const Catalogue& Values() {
  // The language runs a local static's initializer once, even when threads race to the first call,
  // so callers get the same array. It also lets a static initializer in another source file call
  // one of the functions below before built_at_start has been set.
  static const Catalogue* const kValues = new Catalogue{
      base::Error(base::ErrorCode::kUnauthenticated, "authentication required: user not logged in"),
      base::Error(base::ErrorCode::kUnauthenticated,
                  "invalid token: the token is malformed or corrupted"),
      base::Error(base::ErrorCode::kUnauthenticated,
                  "token expired: please login again to get a new token"),
      base::Error(base::ErrorCode::kDenied,
                  "account disabled: this account has been temporarily or permanently disabled"),
      base::Error(base::ErrorCode::kDenied,
                  "permission denied: you don't have the required permission"),
      base::Error(base::ErrorCode::kDenied, "role denied: you don't have the required role"),
      base::Error(base::ErrorCode::kNotFound,
                  "session not found: the session may have expired or been deleted"),
      base::Error(base::ErrorCode::kNotFound,
                  "account not found: no account associated with this identifier"),
      base::Error(base::ErrorCode::kUnauthenticated,
                  "kicked out: this session has been forcibly terminated"),
      base::Error(base::ErrorCode::kUnauthenticated,
                  "session inactive: the session has exceeded the inactivity timeout"),
      base::Error(base::ErrorCode::kDenied,
                  "max login limit: maximum number of concurrent logins reached"),
      base::Error(base::ErrorCode::kUnavailable,
                  "storage unavailable: unable to connect to storage backend"),
      base::Error(base::ErrorCode::kInvalidArgument,
                  "invalid login ID: the login identifier cannot be empty"),
      base::Error(base::ErrorCode::kInvalidArgument,
                  "invalid device: the device identifier is not valid"),
  };
  return *kValues;
}

// Builds the catalogue while the process starts, before the entry point runs.
[[maybe_unused]] const Catalogue& built_at_start = Values();

}  // namespace

// The functions below index without a bounds check, which holds because they pass enumerators
// below kCount.
const base::Error& ErrNotLogin() { return Values()[kNotLogin]; }
const base::Error& ErrTokenInvalid() { return Values()[kTokenInvalid]; }
const base::Error& ErrTokenExpired() { return Values()[kTokenExpired]; }
const base::Error& ErrAccountDisabled() { return Values()[kAccountDisabled]; }
const base::Error& ErrPermissionDenied() { return Values()[kPermissionDenied]; }
const base::Error& ErrRoleDenied() { return Values()[kRoleDenied]; }
const base::Error& ErrSessionNotFound() { return Values()[kSessionNotFound]; }
const base::Error& ErrAccountNotFound() { return Values()[kAccountNotFound]; }
const base::Error& ErrKickedOut() { return Values()[kKickedOut]; }
const base::Error& ErrActiveTimeout() { return Values()[kActiveTimeout]; }
const base::Error& ErrMaxLoginCount() { return Values()[kMaxLoginCount]; }
const base::Error& ErrStorageUnavailable() { return Values()[kStorageUnavailable]; }
const base::Error& ErrInvalidLoginID() { return Values()[kInvalidLoginID]; }
const base::Error& ErrInvalidDevice() { return Values()[kInvalidDevice]; }

}  // namespace veltra::core
