// The demo service: token login over HTTP on port 8080, every state in
// memory. No flags, no environment: the settings are those of Serve
// (examples/web/common/serve.h), and the store's memory budget is
// storage::memory::DefaultMemoryBudget(), a quarter of physical memory;
// logins beyond it are answered 503 {"error":"storage full"}.
#include "veltra/examples/web/common/serve.h"
#include "veltra/storage/memory/memory.h"

int main() {
  namespace memory = veltra::storage::memory;
  veltra::examples::web::Serve(
      memory::NewStorage(veltra::platform::env::Env::Default(),
                         memory::Options{.MemoryBudget = memory::DefaultMemoryBudget()}),
      8080);
}
