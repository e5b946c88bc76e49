// The demo service for tests of its memory bound: web-simple's start-up
// (examples/web/common) on a memory store with a small budget, so that a
// test fills it in a moment. Usage: small_budget_service <port> <budget bytes>.
#include <cstdlib>
#include <string>

#include "veltra/examples/web/common/serve.h"
#include "veltra/storage/memory/memory.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  namespace memory = veltra::storage::memory;
  const size_t budget = std::stoull(argv[2]);
  veltra::examples::web::Serve(memory::NewStorage(veltra::platform::env::Env::Default(),
                                                  memory::Options{.MemoryBudget = budget}),
                               std::atoi(argv[1]));
}
