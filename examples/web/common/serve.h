// The demo service's start-up, shared by every variant of it: only the store
// differs between them.
#ifndef VELTRA_EXAMPLES_WEB_COMMON_SERVE_H_
#define VELTRA_EXAMPLES_WEB_COMMON_SERVE_H_

#include <memory>

#include "veltra/core/adapter/storage.h"

namespace veltra::examples::web {

// Serves the demo on `storage`: the soft limit of open descriptors raised
// to the hard limit; the library's default settings with the
// token name "token", a 7200 s timeout and the banner; a Manager over them
// installed in the web integration's facade; the five routes; the two
// start-up lines on the console; then the engine on `port` until serving
// ends. Never returns: the process ends with "服务器启动失败:" and the reason.
[[noreturn]] void Serve(std::shared_ptr<core::adapter::Storage> storage, int port);

struct ServeOptions {
  // Also serve /login?refresh=1 and the account routes
  // (RegisterAccountRoutes in routes.h).
  bool accountRoutes = false;
};
[[noreturn]] void Serve(std::shared_ptr<core::adapter::Storage> storage, int port,
                        const ServeOptions& options);

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_COMMON_SERVE_H_
