// The demo service on a shared Redis store: the same five routes and
// answers as web-simple, plus refresh tokens and an account's tokens listed
// and logged out together (RegisterAccountRoutes in common/routes.h). Every
// token, account mapping and session is kept in Redis, so that several
// instances behind one address serve the same logins. See flags.h for the
// command line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/examples/web/common/serve.h"
#include "veltra/examples/web/web-redis/flags.h"
#include "veltra/platform/log/log.h"
#include "veltra/storage/redis/cluster.h"
#include "veltra/storage/redis/redis.h"

int main(int argc, char** argv) {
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
  auto storage = [&] {
    if (flags->redis_cluster.empty()) return veltra::storage::redis::NewStorage(redis);
    veltra::storage::redis::ClusterOptions cluster;
    cluster.Seeds = flags->redis_cluster;
    cluster.Node = redis;
    return veltra::storage::redis::NewClusterStorage(cluster);
  }();
  if (!storage) log::Fatal("服务器启动失败:" + storage.error().text());

  example::Serve(*storage, flags->port, {.accountRoutes = true});
}
