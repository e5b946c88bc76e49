// The demo service on a shared Redis store: the same five routes and
// answers as web-simple, plus refresh tokens and an account's tokens listed
// and logged out together (RegisterAccountRoutes in common/routes.h). Every
// token, account mapping and session is kept in Redis, so that several
// instances behind one address serve the same logins. No route waits on
// Redis on an I/O thread (RegisterNetworkedRoutes). For an operator: the
// probes GET /livez and GET /readyz (GET /healthz is /readyz without the
// drain), GET /auth for a gateway's forward authentication, a drain before
// the orderly stop on SIGTERM or SIGINT, SIGHUP to reopen the log file. See
// flags.h for the configuration.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltra/examples/web/common/serve.h"
#include "veltra/examples/web/web-redis/access_log.h"
#include "veltra/examples/web/web-redis/auth.h"
#include "veltra/examples/web/web-redis/flags.h"
#include "veltra/examples/web/web-redis/healthz.h"
#include "veltra/examples/web/web-redis/threads.h"
#include "veltra/integrations/web/export.h"
#include "veltra/platform/http/engine.h"
#include "veltra/platform/log/log.h"
#include "veltra/platform/metrics/metrics.h"
#include "veltra/storage/redis/cluster.h"
#include "veltra/storage/redis/redis.h"

namespace {

namespace log = veltra::platform::log;
namespace example = veltra::examples::web;
namespace redis = veltra::storage::redis;

// The port of an "ADDR:PORT" that flags.cc accepted.
int PortOf(const std::string& listen) {
  int port = 0;
  const std::string_view p = std::string_view(listen).substr(listen.rfind(':') + 1);
  (void)std::from_chars(p.data(), p.data() + p.size(), port);
  return port;
}

std::shared_ptr<veltra::core::config::Config> TokenConfig(const example::Flags& flags,
                                                          std::string jwtSecret) {
  auto config = veltra::integrations::web::DefaultConfig();
  config->TokenName = flags.TokenName;
  config->Timeout = flags.TokenTimeout;
  config->ActiveTimeout = flags.TokenActiveTimeout;
  config->MaxLifetime = flags.TokenMaxLifetime;
  config->TokenStyle = flags.TokenStyle;
  config->JwtSecretKey = std::move(jwtSecret);
  config->IsPrintBanner = true;
  return config;
}

// Ends the process with the reason: at start-up with the service's failure
// line, with --check-config with a line of nginx -t's kind; status 1.
[[noreturn]] void StartFailed(const veltra::base::Error& e, bool checking) {
  if (checking) {
    std::fprintf(stderr, "web-redis: configuration check failed: %s\n", e.Text().c_str());
    std::exit(1);
  }
  log::Fatal("服务器启动失败:" + e.Text());
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the stop signals and SIGHUP go to the
  // service's own signal thread only.
  example::BlockStopSignals();

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto flags = example::ParseFlags(args, example::ProcessEnvironment());
  if (!flags) {
    // As nginx -t: a check ends 0 or 1, whatever is wrong.
    for (std::string_view arg : args) {
      if (arg == "--check-config") {
        std::fprintf(stderr, "web-redis: configuration check failed: %s\n",
                     flags.error().Text().c_str());
        return 1;
      }
    }
    std::fprintf(stderr, "web-redis: %s\n\nSee web-redis --help.\n", flags.error().Text().c_str());
    return 2;
  }
  if (flags->Help) {
    std::fputs(example::Usage().c_str(), stdout);
    return 0;
  }
  if (flags->Version) {
    std::puts(example::VersionLine().c_str());
    return 0;
  }
  const bool checking = flags->CheckConfig;
  example::ConfigureLog(*flags);
  if (!flags->LogFile.empty() && !checking) {
    if (auto st = example::OpenLogFile(flags->LogFile); !st) StartFailed(st.error(), checking);
  }
  auto password = example::ReadPassword(*flags, std::getenv(example::kPasswordEnv));
  if (!password) StartFailed(password.error(), checking);
  std::string jwtSecret;
  if (flags->TokenStyle == "jwt") {
    auto secret = example::ReadJwtSecret(*flags);
    if (!secret) StartFailed(secret.error(), checking);
    jwtSecret = std::move(*secret);
  }

  const example::ThreadPlan threads =
      example::PlanThreads(veltra::platform::http::Engine::DefaultThreads());

  redis::Options node;
  node.Connections = flags->RedisConnections > 0 ? static_cast<size_t>(flags->RedisConnections)
                                                 : threads.StoreConnections;
  node.Host = flags->RedisHost;
  node.Port = flags->RedisPort;
  node.Password = std::move(*password);
  node.Db = flags->RedisDb;
  node.ClientName = "veltra-web-redis";
  node.User = flags->RedisUser;
  node.KeyPrefix = flags->RedisKeyPrefix;
  node.CommandTimeout = std::chrono::milliseconds(flags->RedisTimeoutMs);
  node.Tls.Enable = flags->RedisTls;
  node.Tls.CaFile = flags->RedisCa;
  node.Tls.CertFile = flags->RedisCert;
  node.Tls.KeyFile = flags->RedisKey;

  example::NetworkedOptions options;
  options.Port = flags->Listen.empty() ? flags->Port : PortOf(flags->Listen);
  options.Listen = flags->Listen;
  options.IoThreads = flags->IoThreads;
  options.StoreQueue = flags->StoreQueue;
  options.AccessLog = flags->AccessLog;
  options.Config = TokenConfig(*flags, std::move(jwtSecret));
  options.Drain = std::chrono::seconds(flags->DrainSeconds);
  options.Logger = flags->AccessLog ? example::AccessLogger(*flags) : nullptr;
  auto draining = std::make_shared<std::atomic<bool>>(false);
  options.OnStopSignal = [draining] { draining->store(true); };
  options.ManagerRoutes = example::RegisterForwardAuth;
  options.OnReload = [file = flags->LogFile] {
    if (file.empty()) return;  // nothing to reopen: SIGHUP is ignored
    if (auto st = example::OpenLogFile(file); !st) {
      log::Print(log::Level::kError, "[log] " + st.error().Text());
    }
  };
  if (flags->Metrics) {
    options.Metrics = std::make_shared<veltra::platform::metrics::Registry>();
    options.Metrics
        ->GaugeFamily("veltra_build_info", "The version of web-redis serving, always 1.",
                      {"version"})
        .WithLabels({example::VersionNumber()})
        .Increment();
    node.Metrics = options.Metrics;  // the store's commands, errors, round trips
  }

  if (!flags->RedisCluster.empty()) {
    redis::ClusterOptions cluster;
    cluster.Seeds = flags->RedisCluster;
    cluster.Node = node;
    // The store's I/O threads, each with one connection to every master;
    // few, so that each master's commands share full pipelines (less work
    // per command for the master, the wall of a Redis-bound service).
    const example::ThreadPlan plan =
        example::PlanClusterThreads(veltra::platform::http::Engine::DefaultThreads());
    cluster.Node.Connections = flags->RedisConnections > 0
                                   ? static_cast<size_t>(flags->RedisConnections)
                                   : plan.StoreConnections;
    if (options.IoThreads == 0) options.IoThreads = plan.IoThreads;
    if (flags->RedisReplicaWait) {
      cluster.WaitForReplica = *flags->RedisReplicaWait > 0;
      if (cluster.WaitForReplica) {
        cluster.ReplicaTimeout = std::chrono::milliseconds(*flags->RedisReplicaWait);
      }
    }
    auto store = redis::OpenCluster(cluster);
    if (!store) StartFailed(store.error(), checking);
    if (checking) {
      std::fputs("web-redis: the configuration is ok\n", stderr);
      return 0;
    }
    // A login or logout waits on several masters in turn: to keep them all
    // busy the pool needs about as many more threads as there are masters.
    options.StoreThreads = flags->StoreThreads > 0 ? flags->StoreThreads : 192;
    options.ExtraRoutes = [store = *store, draining](veltra::platform::http::RouterGroup& r) {
      example::RegisterHealthz(r, store);
      example::RegisterProbes(r, store, draining);
    };
    auto watch = std::make_shared<example::StoreWatch>(*store);
    options.OnTick = [watch] { watch->Check(); };
    return example::ServeNetworked(std::move(*store), options);
  }
  // Fails at once on a wrong address, password, database or certificate.
  auto storage = redis::Open(node);
  if (!storage) StartFailed(storage.error(), checking);
  if (checking) {
    std::fputs("web-redis: the configuration is ok\n", stderr);
    return 0;
  }
  options.StoreThreads = flags->StoreThreads > 0 ? flags->StoreThreads : 64;
  if (options.IoThreads == 0) options.IoThreads = threads.IoThreads;
  options.ExtraRoutes = [store = *storage, draining](veltra::platform::http::RouterGroup& r) {
    example::RegisterHealthz(r, store);
    example::RegisterProbes(r, store, draining);
  };
  auto watch = std::make_shared<example::StoreWatch>(*storage);
  options.OnTick = [watch] { watch->Check(); };
  return example::ServeNetworked(std::move(*storage), options);
}
