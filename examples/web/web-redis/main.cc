// The demo service on a shared Redis store: the same five routes and
// answers as web-simple, with every token, account mapping and session kept
// in Redis, so that several instances behind one address serve the same
// logins. See flags.h for the command line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "examples/web/common/routes.h"
#include "examples/web/web-redis/flags.h"
#include "integrations/web/export.h"
#include "integrations/web/plugin.h"
#include "platform/http/engine.h"
#include "platform/log/log.h"
#include "storage/redis/redis.h"

int main(int argc, char** argv) {
  namespace api = veltra::integrations::web;
  namespace log = veltra::platform::log;
  namespace example = veltra::examples::web;

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto flags = example::ParseFlags(args);
  if (!flags) {
    std::fprintf(stderr, "web-redis: %s\n\n%s", flags.error().text().c_str(),
                 example::Usage().c_str());
    return 2;
  }
  if (flags->help) {
    std::fputs(example::Usage().c_str(), stdout);
    return 0;
  }
  auto password = example::ReadPassword(*flags, std::getenv(example::kPasswordEnv));
  if (!password) log::Fatal("服务器启动失败:" + password.error().text());

  veltra::storage::redis::Options redis;
  redis.host = flags->redis_host;
  redis.port = flags->redis_port;
  redis.password = std::move(*password);
  redis.db = flags->redis_db;
  // Fails at once on a wrong address, password or database.
  auto storage = veltra::storage::redis::NewStorage(redis);
  if (!storage) log::Fatal("服务器启动失败:" + storage.error().text());

  auto config = api::DefaultConfig();
  config->TokenName = "token";
  config->Timeout = 7200;
  config->IsPrintBanner = true;

  auto manager = api::NewManager(*storage, config);
  api::SetManager(manager);
  auto plugin = api::NewPlugin(manager);

  auto r = veltra::platform::http::Engine::Default();
  example::RegisterPublicRoutes(*r);
  example::RegisterProtectedRoutes(*r, *plugin);

  const std::string port = std::to_string(flags->port);
  log::Println("服务器启动在端口: " + port);
  log::Println("示例: curl -X POST http://localhost:" + port + "/login -d 'user_id=1000'");

  // Run returns only when serving has ended, with the reason.
  const veltra::base::Status st = r->Run(":" + port);
  log::Fatal("服务器启动失败:" + (st ? std::string("server stopped") : st.error().text()));
}
