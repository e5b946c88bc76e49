// Login, check and logout through an installed (or added) veltra.
#include <veltra/core/manager/manager.h>
#include <veltra/storage/memory/memory.h>

#include <cstdio>

#include "base.h"

// Exits with 0 only when each step succeeds; a failure prints its step to standard error and
// returns 1.
int main() {
  using namespace veltra;
  auto manager = core::manager::NewManager(storage::memory::NewStorage());
  const std::string account = consumer::AccountOf(7);
  auto token = manager->Login(account);
  if (!token) {
    std::fprintf(stderr, "login: %s\n", token.error().Text().c_str());
    return 1;
  }
  // A failed lookup becomes an empty string, which cannot equal user-7, so it counts as a
  // mismatch.
  if (!manager->IsLogin(*token) || manager->GetLoginID(*token).value_or("") != account) {
    std::fprintf(stderr, "check failed\n");
    return 1;
  }
  // Logout must both report success and leave the token dead.
  if (!manager->LogoutByToken(*token) || manager->IsLogin(*token)) {
    std::fprintf(stderr, "logout failed\n");
    return 1;
  }
  std::printf("consumer: login, check and logout of %s\n", account.c_str());
  return 0;
}
