// Every component from an installed veltra: the in-memory store behind the
// facade, the web plug-in guarding a route, and the Redis store (which must
// report an unreachable server as unavailable, not as success).
#include <veltra/core/manager/manager.h>
#include <veltra/integrations/web/plugin.h>
#include <veltra/platform/http/engine.h>
#include <veltra/storage/memory/memory.h>
#include <veltra/storage/redis/redis.h>
#include <veltra/tavutil/tavutil.h>

#include <cstdio>
#include <string>

int main() {
  using namespace veltra;
  auto manager = core::manager::NewManager(storage::memory::NewStorage());
  tavutil::SetManager(manager);
  auto token = manager->Login("7");
  if (!token || !tavutil::IsLogin(*token)) {
    std::fprintf(stderr, "login through the facade failed\n");
    return 1;
  }

  auto engine = platform::http::Engine::New();
  auto api = engine->Group("/api");
  api.Use(integrations::web::NewPlugin(manager)->AuthMiddleware());
  api.GET("/me", [](platform::http::Context& c) { c.Data(200, "text/plain", "me"); });
  const std::string header = manager->GetConfig()->TokenName;
  const platform::http::Request me{.Target = "/api/me", .Headers = {{header, *token}}};
  const platform::http::Request anonymous{.Target = "/api/me"};
  const int withToken = engine->Serve(me).Status, without = engine->Serve(anonymous).Status;
  if (withToken != 200 || without != 401) {
    std::fprintf(stderr, "the guarded route answered %d with a token, %d without\n", withToken, without);
    return 1;
  }

  storage::redis::Options options;
  options.Port = 1;  // nothing listens there
  auto redis = storage::redis::NewStorage(options);
  if (redis || redis.error().Text().rfind("storage unavailable", 0) != 0) {
    std::fprintf(stderr, "redis on port 1: %s\n", redis ? "opened" : redis.error().Text().c_str());
    return 1;
  }
  std::printf("components: facade, web plug-in and redis store work\n");
  return 0;
}
