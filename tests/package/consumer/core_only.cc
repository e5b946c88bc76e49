// veltra::core alone (no store, no Abseil): a signed token made and checked.
#include <veltra/core/config/config.h>
#include <veltra/core/token/token.h>

#include <cstdio>

// Exits 0 only if a JWT generated for one login validates and the same token with a character
// appended is rejected.
int main() {
  using namespace veltra::core;
  auto config = config::DefaultConfig();
  config->TokenStyle = config::kTokenStyleJWT;
  config->JwtSecretKey = "a key of the application";
  auto generator = token::NewGenerator(config);
  auto jwt = generator->Generate("7", "default");
  // A failed Generate ends the test first, so *jwt is read only when it holds a token; the added x
  // lands in the signature, the last part.
  if (!jwt || !generator->ValidateJWT(*jwt) || generator->ValidateJWT(*jwt + "x")) {
    std::fprintf(stderr, "core only: the token did not verify as it should\n");
    return 1;
  }
  std::printf("core only: a jwt made and verified\n");
  return 0;
}
