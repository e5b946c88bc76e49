// The demo service: token login over HTTP on port 8080, every state in
// memory. No flags, no environment: the settings are those of Serve
// (examples/web/common/serve.h).
#include "veltra/examples/web/common/serve.h"
#include "veltra/storage/memory/memory.h"

int main() { veltra::examples::web::Serve(veltra::storage::memory::NewStorage(), 8080); }
