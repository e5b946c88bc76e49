// Every component from an installed veltra: the in-memory store behind the
// facade, a request of "any framework" through CallbackRequest and Guard, the
// web plug-in guarding a route with the application's own refusal, and the
// Redis store with a key prefix (which must report an unreachable server as
// unavailable, not as success).
#include <veltra/core/adapter/callback_request.h>
#include <veltra/core/context/context.h>
#include <veltra/core/manager/manager.h>
#include <veltra/integrations/web/plugin.h>
#include <veltra/platform/http/engine.h>
#include <veltra/storage/memory/memory.h>
#include <veltra/storage/redis/redis.h>
#include <veltra/tavutil/tavutil.h>

#include <cstdio>
#include <string>
#include <string_view>

using namespace veltra;

namespace {

int Failed(const char* what) {
  std::fprintf(stderr, "components: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  auto manager = core::manager::NewManager(storage::memory::NewStorage());
  tavutil::SetManager(manager);
  const std::string_view device = "phone";
  auto token = manager->Login("7", device);
  if (!token || !tavutil::IsLogin(*token)) return Failed("login through the facade");

  // A framework of the application's own, reached by a few callbacks.
  const std::string header = manager->GetConfig()->TokenName;
  std::string presented = *token;
  core::adapter::CallbackRequest request({
      .Header = [&](std::string_view n) { return n == header ? presented : std::string(); },
  });
  if (core::context::Guard(manager, request).LoginID != "7") return Failed("Guard on a live token");
  presented = "no such token";
  const core::manager::TokenCheck refused = core::context::Guard(manager, request);
  if (refused.Live() || core::context::DefaultRefusal(refused).Status != 401) {
    return Failed("Guard on an unknown token");
  }

  // The project's engine, its middleware answering in the application's words.
  auto engine = platform::http::Engine::New();
  auto api = engine->Group("/api");
  api.Use(integrations::web::NewPlugin(
              manager, {.OnRefused =
                            [](platform::http::Context& c, const core::manager::TokenCheck&) {
                              c.JSON(401, {{"error", "sign in first"}});
                            }})
              ->AuthMiddleware());
  api.GET("/me", [](platform::http::Context& c) { c.Data(200, "text/plain", "me"); });
  const platform::http::Request me{.Target = "/api/me", .Headers = {{header, *token}}};
  const platform::http::Request anonymous{.Target = "/api/me"};
  const platform::http::Response allowed = engine->Serve(me), denied = engine->Serve(anonymous);
  if (allowed.Status != 200 || denied.Status != 401 ||
      denied.Body != R"({"error":"sign in first"})") {
    std::fprintf(stderr, "components: %d with a token; %d %s without\n", allowed.Status,
                 denied.Status, denied.Body.c_str());
    return 1;
  }

  storage::redis::Options options;
  options.Port = 1;  // nothing listens there
  options.KeyPrefix = "shop:";
  auto redis = storage::redis::NewStorage(options);
  if (redis || redis.error().Code() != veltra::base::ErrorCode::kUnavailable) {
    std::fprintf(stderr, "components: redis on port 1: %s\n",
                 redis ? "opened" : redis.error().Text().c_str());
    return 1;
  }
  tavutil::SetManager(nullptr);
  std::printf("components: facade, CallbackRequest and Guard, web plug-in, redis store\n");
  return 0;
}
