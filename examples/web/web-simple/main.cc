// The demo service: token login over HTTP on port 8080, every state in
// memory. No flags, no environment: the settings are the library's defaults
// with the token name, the timeout and the banner flag set here.
#include <string>

#include "examples/web/common/routes.h"
#include "integrations/web/export.h"
#include "integrations/web/plugin.h"
#include "platform/http/engine.h"
#include "platform/log/log.h"
#include "storage/memory/memory.h"

int main() {
  namespace api = veltra::integrations::web;
  namespace log = veltra::platform::log;

  auto storage = veltra::storage::memory::NewStorage();

  auto config = api::DefaultConfig();
  config->TokenName = "token";
  config->Timeout = 7200;
  config->IsPrintBanner = true;

  auto manager = api::NewManager(storage, config);
  api::SetManager(manager);
  auto plugin = api::NewPlugin(manager);

  auto r = veltra::platform::http::Engine::Default();
  veltra::examples::web::RegisterPublicRoutes(*r);
  veltra::examples::web::RegisterProtectedRoutes(*r, *plugin);

  log::Println("服务器启动在端口: 8080");
  log::Println("示例: curl -X POST http://localhost:8080/login -d 'user_id=1000'");

  // Run returns only when serving has ended, with the reason.
  const veltra::base::Status st = r->Run(":8080");
  log::Fatal("服务器启动失败:" + (st ? std::string("server stopped") : st.error().text()));
}
