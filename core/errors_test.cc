/*
 * Checks the error catalogue through its public accessors. One table pairs each accessor with its
 * text and drives the tests for text and identity; the others cover recognition through a wrapped
 * error and the numeric codes.
 */
#include "veltra/core/errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltra::core {
namespace {

// Value is the accessor itself, not its result, so a test can call it repeatedly and compare what
// comes back.
struct Entry {
  const base::Error& (*Value)();
  const char* Text;
};

// The texts are written out again here, so a shift between the Index enumerators and the
// initialisers shows up as a wrong text.
const Entry kCatalogue[] = {
    {ErrNotLogin, "authentication required: user not logged in"},
    {ErrTokenInvalid, "invalid token: the token is malformed or corrupted"},
    {ErrTokenExpired, "token expired: please login again to get a new token"},
    {ErrAccountDisabled,
     "account disabled: this account has been temporarily or permanently disabled"},
    {ErrPermissionDenied, "permission denied: you don't have the required permission"},
    {ErrRoleDenied, "role denied: you don't have the required role"},
    {ErrSessionNotFound, "session not found: the session may have expired or been deleted"},
    {ErrAccountNotFound, "account not found: no account associated with this identifier"},
    {ErrKickedOut, "kicked out: this session has been forcibly terminated"},
    {ErrActiveTimeout, "session inactive: the session has exceeded the inactivity timeout"},
    {ErrMaxLoginCount, "max login limit: maximum number of concurrent logins reached"},
    {ErrStorageUnavailable, "storage unavailable: unable to connect to storage backend"},
    {ErrInvalidLoginID, "invalid login ID: the login identifier cannot be empty"},
    {ErrInvalidDevice, "invalid device: the device identifier is not valid"},
};

TEST(ErrorCatalogue, TextsWithoutCause) {
  for (const Entry& e : kCatalogue) {
    EXPECT_EQ(e.Value().Text(), e.Text);
    EXPECT_EQ(e.Value().Cause(), nullptr) << e.Text;
  }
}

TEST(ErrorCatalogue, EachNameIsOneValueForTheProcess) {
  for (size_t i = 0; i < std::size(kCatalogue); ++i) {
    const base::Error& v = kCatalogue[i].Value();
    // Equal addresses show that repeated calls return one object. The next line shows that a copy
    // still counts as the same error.
    EXPECT_EQ(&v, &kCatalogue[i].Value());
    EXPECT_TRUE(base::Error(v).SameAs(kCatalogue[i].Value()));
    // Compares each entry with the 13 others, so no two names may share an identity.
    for (size_t j = 0; j < std::size(kCatalogue); ++j) {
      if (i != j) {
        EXPECT_FALSE(v.SameAs(kCatalogue[j].Value())) << i << " " << j;
      }
    }
  }
}

// Wrapping puts "login: " before the text but keeps the cause, so Is still finds ErrNotLogin and
// no other error. The last check builds a new error from the same text, and it must not match:
// callers have to compare with the catalogue's value, not its wording.
TEST(ErrorCatalogue, RecognisedThroughWrapButNotByEqualText) {
  base::Error wrapped = base::Error::Wrap("login", ErrNotLogin());
  EXPECT_EQ(wrapped.Text(), "login: authentication required: user not logged in");
  EXPECT_TRUE(wrapped.Is(ErrNotLogin()));
  EXPECT_FALSE(wrapped.Is(ErrTokenInvalid()));
  EXPECT_FALSE(base::Error(ErrNotLogin().Text()).Is(ErrNotLogin()));
}

// Spells the numbers out so that a changed constant fails here, since applications may depend on
// the values.
TEST(ErrorCatalogue, Codes) {
  const std::vector<std::pair<int, int>> codes = {
      {CodeSuccess, 200},          {CodeBadRequest, 400},         {CodeNotLogin, 401},
      {CodePermissionDenied, 403}, {CodeNotFound, 404},           {CodeServerError, 500},
      {CodeTokenInvalid, 10001},   {CodeTokenExpired, 10002},     {CodeAccountDisabled, 10003},
      {CodeKickedOut, 10004},      {CodeActiveTimeout, 10005},    {CodeMaxLoginCount, 10006},
      {CodeStorageError, 10007},   {CodeInvalidParameter, 10008}, {CodeSessionError, 10009},
  };
  for (const auto& [got, want] : codes) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace veltra::core
