// The library as an application uses it: a Manager over the in-memory store
// and one route of the HTTP engine guarded by the authentication middleware.
#include <veltra/core/config/config.h>
#include <veltra/core/manager/manager.h>
#include <veltra/integrations/web/plugin.h>
#include <veltra/platform/http/engine.h>
#include <veltra/storage/memory/memory.h>

#include <cstdio>

using namespace veltra;

int main() {
  auto config = core::config::DefaultConfig();
  config->TokenName = "token";
  config->TokenStyle = core::config::kTokenStyleJWT;  // signed with JwtSecretKey (empty: a
  config->Timeout = 3600;                             // random per-process secret)
  config->ActiveTimeout = 600;  // seconds without a check after which a token ends
  auto manager = core::manager::NewManager(storage::memory::NewStorage(), config);

  auto token = manager->Login("1000");
  if (!token || !manager->IsLogin(*token)) return 1;
  std::printf("logged in as %s\n", manager->GetLoginID(*token).value_or("?").c_str());

  auto engine = platform::http::Engine::New();
  auto api = engine->Group("/api");
  api.Use(integrations::web::NewPlugin(manager)->AuthMiddleware());
  api.GET("/me", [](platform::http::Context& c) { c.Data(200, "text/plain", "hello"); });
  // engine->Run(":8080") would serve it; Serve answers one request in process.
  const platform::http::Request me{.Target = "/api/me", .Headers = {{"token", *token}}};
  const bool allowed = engine->Serve(me).Status == 200;

  manager->LogoutByToken(*token).IgnoreError();
  const bool refused = engine->Serve(me).Status == 401;
  std::printf("route: %s before logout, %s after\n", allowed ? "200" : "?", refused ? "401" : "?");
  return allowed && refused ? 0 : 1;
}
