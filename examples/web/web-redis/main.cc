// The demo service on a shared Redis store: the same five routes and
// answers as web-simple, plus refresh tokens and an account's tokens listed
// and logged out together (RegisterAccountRoutes in common/routes.h). Every
// token, account mapping and session is kept in Redis, so that several
// instances behind one address serve the same logins. No route waits on
// Redis on an I/O thread (RegisterNetworkedRoutes); GET /healthz tells
// whether Redis (every master of a cluster) answers; SIGTERM or SIGINT stops it in order. See
// flags.h for the command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltra/examples/web/common/serve.h"
#include "veltra/examples/web/web-redis/flags.h"
#include "veltra/examples/web/web-redis/healthz.h"
#include "veltra/examples/web/web-redis/threads.h"
#include "veltra/platform/http/engine.h"
#include "veltra/platform/log/log.h"
#include "veltra/storage/redis/cluster.h"
#include "veltra/storage/redis/redis.h"

int main(int argc, char** argv) {
  namespace log = veltra::platform::log;
  namespace example = veltra::examples::web;
  // Before any thread starts: the stop signals go to the service's own
  // signal thread only.
  example::BlockStopSignals();

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto flags = example::ParseFlags(args);
  if (!flags) {
    std::fprintf(stderr, "web-redis: %s\n\n%s", flags.error().Text().c_str(),
                 example::Usage().c_str());
    return 2;
  }
  if (flags->Help) {
    std::fputs(example::Usage().c_str(), stdout);
    return 0;
  }
  auto password = example::ReadPassword(*flags, std::getenv(example::kPasswordEnv));
  if (!password) log::Fatal("服务器启动失败:" + password.error().Text());

  const example::ThreadPlan threads =
      example::PlanThreads(veltra::platform::http::Engine::DefaultThreads());

  veltra::storage::redis::Options redis;
  redis.Connections = threads.StoreConnections;
  redis.Host = flags->RedisHost;
  redis.Port = flags->RedisPort;
  redis.Password = std::move(*password);
  redis.Db = flags->RedisDb;
  redis.User = flags->RedisUser;
  redis.Tls.Enable = flags->RedisTls;
  redis.Tls.CaFile = flags->RedisCa;
  redis.Tls.CertFile = flags->RedisCert;
  redis.Tls.KeyFile = flags->RedisKey;
  if (!flags->RedisCluster.empty()) {
    veltra::storage::redis::ClusterOptions cluster;
    cluster.Seeds = flags->RedisCluster;
    cluster.Node = redis;
    // One connection per master: the masters multiply the connections, and
    // each master's commands then share fuller pipelines (less work per
    // command for the master, the wall of a Redis-bound service).
    cluster.Node.Connections = 1;
    if (flags->RedisReplicaWait) {
      cluster.WaitForReplica = *flags->RedisReplicaWait > 0;
      if (cluster.WaitForReplica) {
        cluster.ReplicaTimeout = std::chrono::milliseconds(*flags->RedisReplicaWait);
      }
    }
    auto store = veltra::storage::redis::OpenCluster(cluster);
    if (!store) log::Fatal("服务器启动失败:" + store.error().Text());
    example::NetworkedOptions options;
    options.Port = flags->Port;
    // A login or logout waits on several masters in turn: to keep them all
    // busy the pool needs about as many more threads as there are masters.
    options.StoreThreads = 192;
    options.ExtraRoutes = [store = *store](veltra::platform::http::RouterGroup& r) {
      example::RegisterHealthz(r, store);
    };
    return example::ServeNetworked(std::move(*store), options);
  }
  // Fails at once on a wrong address, password, database or certificate.
  auto storage = veltra::storage::redis::Open(redis);
  if (!storage) log::Fatal("服务器启动失败:" + storage.error().Text());

  example::NetworkedOptions options;
  options.Port = flags->Port;
  options.IoThreads = threads.IoThreads;
  options.ExtraRoutes = [store = *storage](veltra::platform::http::RouterGroup& r) {
    example::RegisterHealthz(r, store);
  };
  return example::ServeNetworked(std::move(*storage), options);
}
