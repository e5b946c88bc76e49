#include "veltra/examples/web/common/serve.h"

#include <sys/resource.h>

#include <string>
#include <utility>

#include "veltra/examples/web/common/routes.h"
#include "veltra/integrations/web/export.h"
#include "veltra/integrations/web/plugin.h"
#include "veltra/platform/http/engine.h"
#include "veltra/platform/log/log.h"

namespace veltra::examples::web {

namespace {

// Lets the process open as many descriptors as its hard limit allows: the
// soft limit is often 1024, which a thousand idle clients would use up.
// Best effort: a limit that cannot be raised stays as it is.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void Serve(std::shared_ptr<core::adapter::Storage> storage, int port) {
  Serve(std::move(storage), port, ServeOptions{});
}

void Serve(std::shared_ptr<core::adapter::Storage> storage, int port, const ServeOptions& options) {
  namespace api = integrations::web;
  namespace log = platform::log;

  RaiseDescriptorLimit();

  auto config = api::DefaultConfig();
  config->TokenName = "token";
  config->Timeout = 7200;
  config->IsPrintBanner = true;

  auto manager = api::NewManager(std::move(storage), config);
  api::SetManager(manager);
  auto plugin = api::NewPlugin(manager);

  auto r = platform::http::Engine::Default();
  if (options.accountRoutes) {
    RegisterPublicRoutes(*r, manager);
  } else {
    RegisterPublicRoutes(*r);
  }
  RegisterProtectedRoutes(*r, *plugin);
  if (options.accountRoutes) RegisterAccountRoutes(*r, *plugin);

  const std::string p = std::to_string(port);
  log::Println("服务器启动在端口: " + p);
  log::Println("示例: curl -X POST http://localhost:" + p + "/login -d 'user_id=1000'");

  // Run returns only when serving has ended, with the reason.
  const base::Status st = r->Run(":" + p);
  log::Fatal("服务器启动失败:" + (st ? std::string("server stopped") : st.error().text()));
}

}  // namespace veltra::examples::web
