// web-redis end to end: service processes on free ports sharing one
// redis-server that the test starts, driven over HTTP.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "veltra/storage/redis/testing/redis_cluster.h"
#include "veltra/storage/redis/testing/redis_server.h"
#include "veltra/tests/e2e/harness.h"
#include "veltra/tests/e2e/service_test.h"
#include "veltra/tests/e2e/web_redis_fixture.h"

namespace veltra::examples::web {
namespace {

using e2e::Http;
using e2e::Login;
using e2e::MemberOf;
using e2e::Process;
using e2e::Response;
using e2e::WebRedisTest;
using storage::redis::testing::FreePort;
using storage::redis::testing::RandomPassword;
using storage::redis::testing::RedisServer;

constexpr int kTimeoutMs = e2e::kServiceTimeoutMs;

std::string RedisFlag(const RedisServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

// Tests on a Redis Cluster, and on servers (or none) of their own.
class WebRedisClusterTest : public e2e::WebRedisFixture {};
class WebRedisStartUpTest : public e2e::WebRedisFixture {};

int FirstPort(const storage::redis::testing::RedisCluster& c) { return c.Nodes().front()->Port(); }

TEST_F(WebRedisTest, TwoInstancesShareOneRedis) {
  const auto pa = launch({"--redis", redisFlag()});
  const auto pb = launch({"--redis=" + redisFlag()});
  ASSERT_TRUE(pa->Up());
  ASSERT_TRUE(pb->Up());
  const int a = pa->Port(), b = pb->Port();
  EXPECT_NE(pa->Stderr().find("服务器启动在端口: " + std::to_string(a) + "\n"), std::string::npos)
      << pa->Stderr();

  const std::string token = Login(a, "1000");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(*redis().Run({"EXISTS", "veltra:token:" + token}), "1");

  Response check = Http(b, "GET", "/check", token);
  EXPECT_EQ(check.Status, 200);
  EXPECT_EQ(check.Body, "{\"login_id\":\"1000\",\"message\":\"已登录\"}");
  Response user = Http(b, "GET", "/api/user", token);
  EXPECT_EQ(user.Status, 200);
  EXPECT_EQ(user.Body, "{\"name\":\"User 1000\",\"user_id\":\"1000\"}");

  Response logout = Http(b, "POST", "/logout", token);
  EXPECT_EQ(logout.Status, 200);
  EXPECT_EQ(logout.Body, "{\"message\":\"登出成功\"}");
  Response after = Http(a, "GET", "/check", token);
  EXPECT_EQ(after.Status, 401);
  EXPECT_EQ(after.Body, "{\"error\":\"未登录\"}");
  EXPECT_EQ(Http(a, "GET", "/api/user", token).Status, 401);

  // A kick-out on one instance ends the token on the other.
  const std::string kicked = Login(a, "2000");
  const std::string admin = Login(a, "admin");
  ASSERT_FALSE(kicked.empty() || admin.empty());
  Response kick = Http(b, "POST", "/api/kickout/2000", admin);
  EXPECT_EQ(kick.Status, 200);
  EXPECT_EQ(kick.Body, "{\"message\":\"踢人成功\"}");
  EXPECT_EQ(Http(a, "GET", "/check", kicked).Status, 401);
  EXPECT_EQ(Http(a, "GET", "/check", admin).Status, 200);
}

// Two services with their own key prefixes on one Redis: each one's keys
// lie under its prefix, and a token of one is unknown to the other.
TEST_F(WebRedisTest, KeyPrefixKeepsTwoServicesApartOnOneRedis) {
  const auto shop = launch({"--redis", redisFlag(), "--redis-key-prefix", "shop:"});
  const auto blog = launch({"--redis", redisFlag(), "--redis-key-prefix=blog:"});
  ASSERT_TRUE(shop->Up());
  ASSERT_TRUE(blog->Up());
  const std::string token = shop->Login("1000");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(*redis().Run({"EXISTS", "shop:veltra:token:" + token}), "1");
  EXPECT_EQ(*redis().Run({"EXISTS", "veltra:token:" + token}), "0");
  EXPECT_EQ(*redis().Run({"KEYS", "veltra:*"}), "");
  EXPECT_EQ(shop->Http("GET", "/api/user", token).Status, 200);
  EXPECT_EQ(blog->Http("GET", "/check", token).Status, 401);
  EXPECT_EQ(blog->Http("GET", "/api/user", token).Status, 401);
  EXPECT_EQ(shop->Http("POST", "/logout", token).Status, 200);
  EXPECT_EQ(shop->Http("GET", "/check", token).Status, 401);

  const auto refused = launch({"--redis", redisFlag(), "--redis-key-prefix", "{shop}:"});
  EXPECT_TRUE(refused->WaitExit().has_value());
  EXPECT_NE(refused->Stderr().find("key prefix holds"), std::string::npos) << refused->Stderr();
}

// Two instances on one Redis Cluster share logins, logouts and kick-outs.
TEST_F(WebRedisClusterTest, TwoInstancesShareOneCluster) {
  auto cluster = storage::redis::testing::RedisCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().Text();
  const std::vector<std::string> seeds = (*cluster)->Seeds();
  const auto pa = launch({"--redis-cluster", seeds[0] + "," + seeds[1]});
  const auto pb = launch({"--redis-cluster=" + seeds[2]});
  ASSERT_TRUE(pa->Up());
  ASSERT_TRUE(pb->Up());
  const int a = pa->Port(), b = pb->Port();

  std::vector<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    tokens.push_back(Login(i % 2 == 0 ? a : b, std::to_string(1000 + i)));
    ASSERT_FALSE(tokens.back().empty());
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Http(i % 2 == 0 ? b : a, "GET", "/check", tokens[i]).Status, 200) << i;
  }
  for (int i = 0; i < 20; i += 2) {
    EXPECT_EQ(Http(b, "POST", "/logout", tokens[i]).Status, 200);
  }
  const std::string admin = Login(a, "admin");
  EXPECT_EQ(Http(b, "POST", "/api/kickout/1001", admin).Status, 200);
  for (int i = 0; i < 20; ++i) {
    const bool live = i % 2 == 1 && i != 1;
    EXPECT_EQ(Http(a, "GET", "/check", tokens[i]).Status, live ? 200 : 401) << i;
  }
}

TEST_F(WebRedisTest, AccountTokensListedAndLoggedOutAcrossInstances) {
  const auto pa = launch({"--redis", redisFlag()});
  const auto pb = launch({"--redis", redisFlag()});
  ASSERT_TRUE(pa->Up());
  ASSERT_TRUE(pb->Up());
  const int a = pa->Port(), b = pb->Port();

  const std::string first = Login(a, "1000");
  const Response withRefresh = Http(b, "POST", "/login?refresh=1", {}, "user_id=1000");
  ASSERT_EQ(withRefresh.Status, 200) << withRefresh.Body;
  const std::string second = MemberOf(withRefresh.Body, "token");
  const std::string refresh = MemberOf(withRefresh.Body, "refresh_token");
  ASSERT_FALSE(first.empty() || second.empty() || refresh.empty()) << withRefresh.Body;

  // Listed on the other instance, each token by a prefix only.
  const Response listed = Http(b, "GET", "/api/tokens", first);
  ASSERT_EQ(listed.Status, 200) << listed.Body;
  EXPECT_TRUE(listed.Body.starts_with("{\"tokens\":[{\"activeTime\":")) << listed.Body;
  EXPECT_NE(listed.Body.find("\"token\":\"" + first.substr(0, 8) + "\""), std::string::npos);
  EXPECT_NE(listed.Body.find("\"token\":\"" + second.substr(0, 8) + "\""), std::string::npos);
  EXPECT_EQ(listed.Body.find(first), std::string::npos) << "a whole token is shown";
  EXPECT_EQ(Http(b, "GET", "/api/tokens").Status, 401);

  // A refresh on one instance, then everything logged out from the other.
  const Response refreshed = Http(a, "POST", "/refresh", {}, "refresh_token=" + refresh);
  ASSERT_EQ(refreshed.Status, 200) << refreshed.Body;
  const std::string third = MemberOf(refreshed.Body, "token");
  EXPECT_EQ(Http(b, "GET", "/check", third).Status, 200);
  const Response all = Http(b, "POST", "/api/logout-all", first);
  EXPECT_EQ(all.Status, 200);
  EXPECT_EQ(all.Body, "{\"ended\":3,\"message\":\"登出成功\"}");
  for (const std::string& t : {first, second, third}) {
    EXPECT_EQ(Http(a, "GET", "/check", t).Status, 401) << t;
  }
  // The used refresh token again: refused, its family having ended with
  // the logout.
  const Response reused = Http(b, "POST", "/refresh", {}, "refresh_token=" + refresh);
  EXPECT_EQ(reused.Status, 401);
  EXPECT_EQ(reused.Body, "{\"error\":\"invalid refresh token\"}");
  EXPECT_EQ(Http(a, "POST", "/refresh").Status, 400);
}

TEST_F(WebRedisTest, AnAccountPastItsBoundKeepsItsNewestThousandTokens) {
  const auto s = launch({"--redis", redisFlag()});
  ASSERT_TRUE(s->Up());
  const int port = s->Port();
  constexpr int kBound = 1000;  // the documented default
  e2e::Connection c(port);
  ASSERT_TRUE(c.Ok());
  std::vector<std::string> tokens;
  const std::string form = "user_id=1000";
  for (int i = 0; i < kBound + 3; ++i) {
    ASSERT_TRUE(
        c.Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: "
               "application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\n\r\n" + form));
    const auto r = c.Read();
    ASSERT_TRUE(r && r->Status == 200) << i;
    tokens.push_back(e2e::TokenOf(r->Body));
  }
  // The oldest end right after the logins that passed the bound (tokens of
  // the same second count as equally old), never the one just issued.
  auto shown = [&](const Response& r) {
    size_t n = 0;
    for (size_t at = 0; (at = r.Body.find("\"token\":\"", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  std::vector<size_t> ended;
  for (int tries = 0; tries < 200 && ended.size() != 3; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended.clear();
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (Http(port, "GET", "/check", tokens[i]).Status == 401) ended.push_back(i);
    }
  }
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_LT(ended.back(), tokens.size() - 1);

  const Response listed = Http(port, "GET", "/api/tokens", tokens.back());
  ASSERT_EQ(listed.Status, 200);
  EXPECT_EQ(shown(listed), static_cast<size_t>(kBound));
  for (size_t i : ended) {
    EXPECT_EQ(listed.Body.find("\"token\":\"" + tokens[i].substr(0, 8) + "\""), std::string::npos);
  }

  const Response all = Http(port, "POST", "/api/logout-all", tokens.back());
  EXPECT_EQ(all.Body, "{\"ended\":" + std::to_string(kBound) + ",\"message\":\"登出成功\"}");
  EXPECT_EQ(Http(port, "GET", "/check", tokens.back()).Status, 401);
  EXPECT_EQ(shown(Http(port, "GET", "/api/tokens", Login(port, "1000"))), 1u);
}

// Each way out, on one instance, ends the refresh tokens of what it ends
// on the other: a refresh token issued before no longer trades for a token.
TEST_F(WebRedisTest, EveryWayOutEndsTheRefreshTokensItReaches) {
  const auto pa = launch({"--redis", redisFlag()});
  const auto pb = launch({"--redis", redisFlag()});
  ASSERT_TRUE(pa->Up());
  ASSERT_TRUE(pb->Up());
  const int a = pa->Port(), b = pb->Port();
  const std::string admin = Login(a, "admin");
  ASSERT_FALSE(admin.empty());

  struct Pair {
    std::string Token, Refresh;
  };
  auto pairOf = [](const Response& r) {
    EXPECT_EQ(r.Status, 200) << r.Body;
    return Pair{MemberOf(r.Body, "token"), MemberOf(r.Body, "refresh_token")};
  };
  const struct {
    const char* Path;
    bool AsAdmin;  // the request carries the admin's token, else the account's
  } cases[] = {
      {"/logout", false}, {"/api/logout-all", false}, {"/api/kickout/", true},  // + the login id
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::string id = "r" + std::to_string(n++);
    const Pair first = pairOf(Http(a, "POST", "/login?refresh=1", {}, "user_id=" + id));
    const Pair second = pairOf(Http(b, "POST", "/refresh", {}, "refresh_token=" + first.Refresh));
    ASSERT_FALSE(second.Token.empty() || second.Refresh.empty());

    const std::string path = c.AsAdmin ? std::string(c.Path) + id : c.Path;
    const Response out = Http(b, "POST", path, c.AsAdmin ? admin : second.Token);
    ASSERT_EQ(out.Status, 200) << out.Body;
    for (int attempt = 0; attempt < 2; ++attempt) {
      for (const Pair* p : {&second, &first}) {
        const Response r = Http(a, "POST", "/refresh", {}, "refresh_token=" + p->Refresh);
        EXPECT_EQ(r.Status, 401);
        EXPECT_EQ(r.Body, R"({"error":"invalid refresh token"})");
      }
    }
    EXPECT_EQ(Http(a, "GET", "/check", second.Token).Status, 401);
    EXPECT_EQ(Http(a, "GET", "/check", first.Token).Status, 401);
  }
  EXPECT_EQ(Http(b, "GET", "/check", admin).Status, 200);
}

// Redis out of memory in the middle of a refresh: the refresh fails, and
// its retry with the same refresh token, once there is room, is an
// ordinary refresh, not reuse.
TEST_F(WebRedisTest, ARefreshRetriedAfterRedisWasFullWorks) {
  const auto s = launch({"--redis", redisFlag()});
  ASSERT_TRUE(s->Up());
  const int port = s->Port();
  const Response login = Http(port, "POST", "/login?refresh=1", {}, "user_id=1000");
  ASSERT_EQ(login.Status, 200) << login.Body;
  const std::string refresh = MemberOf(login.Body, "refresh_token");
  const std::string token = MemberOf(login.Body, "token");

  ASSERT_TRUE(redis().Run({"CONFIG", "SET", "maxmemory", "1"}));
  const Response full = Http(port, "POST", "/refresh", {}, "refresh_token=" + refresh);
  EXPECT_EQ(full.Status, 503);
  EXPECT_EQ(full.Body, R"({"error":"storage full"})");
  ASSERT_TRUE(redis().Run({"CONFIG", "SET", "maxmemory", "0"}));

  const Response retried = Http(port, "POST", "/refresh", {}, "refresh_token=" + refresh);
  ASSERT_EQ(retried.Status, 200) << retried.Body;
  const std::string next = MemberOf(retried.Body, "refresh_token");
  EXPECT_EQ(Http(port, "GET", "/check", MemberOf(retried.Body, "token")).Status, 200);
  EXPECT_EQ(Http(port, "GET", "/check", token).Status, 200);
  EXPECT_EQ(Http(port, "POST", "/refresh", {}, "refresh_token=" + next).Status, 200);
}

TEST_F(WebRedisTest, RedisRestartInTheMiddle) {
  const auto s = launch({"--redis", redisFlag()});
  ASSERT_TRUE(s->Up());
  const int port = s->Port();
  const std::string token = Login(port, "1000");
  ASSERT_FALSE(token.empty());

  redis().Stop();
  // The token may well be live: not a 401, which would tell the client to
  // drop it.
  Response check = Http(port, "GET", "/check", token);
  EXPECT_EQ(check.Status, 503);
  EXPECT_EQ(check.Body, R"({"error":"storage unavailable"})");
  Response user = Http(port, "GET", "/api/user", token);
  EXPECT_EQ(user.Status, 503);
  EXPECT_EQ(user.Body, R"({"error":"storage unavailable"})");
  EXPECT_EQ(Http(port, "GET", "/check").Status, 400);  // no token: no store
  // The client learns that the store is down, not where it lives; the
  // cause goes to standard error, once a second at most.
  const std::string portText = std::to_string(redis().Port());
  for (int i = 0; i < 10; ++i) {
    Response down = Http(port, "POST", "/login", {}, "user_id=1000");
    EXPECT_EQ(down.Status, 503);
    EXPECT_EQ(down.Body, R"({"error":"storage unavailable"})");
    EXPECT_EQ(down.Body.find(portText), std::string::npos);
  }
  const Response logout = Http(port, "POST", "/logout", token);
  EXPECT_EQ(logout.Status, 503);
  EXPECT_EQ(logout.Body, R"({"error":"storage unavailable"})");
  for (int i = 0; i < 100 && s->Stderr().find(portText) == std::string::npos; ++i) usleep(20'000);
  const std::string err = s->Stderr();
  EXPECT_NE(err.find("[store] storage unavailable: "), std::string::npos) << err;
  // At most one report per distinct cause in each second: no line (date,
  // time and text) shows twice.
  std::set<std::string> seen;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[store] ") == std::string::npos) continue;
    EXPECT_TRUE(seen.insert(line).second) << line;
  }
  EXPECT_FALSE(seen.empty());

  ASSERT_TRUE(redis().Restart());
  // The restarted server kept nothing, and the service serves again.
  EXPECT_EQ(Http(port, "GET", "/check", token).Status, 401);
  const std::string fresh = Login(port, "1000");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(Http(port, "GET", "/check", fresh).Status, 200);

  // Out of memory, Redis refuses the login's writes: "storage full".
  ASSERT_TRUE(redis().Run({"CONFIG", "SET", "maxmemory", "1"}));
  const Response full = Http(port, "POST", "/login", {}, "user_id=1001");
  EXPECT_EQ(full.Status, 503);
  EXPECT_EQ(full.Body, R"({"error":"storage full"})");
  EXPECT_EQ(Http(port, "GET", "/check", fresh).Status, 200);
  ASSERT_TRUE(redis().Run({"CONFIG", "SET", "maxmemory", "0"}));
  const std::string after = Login(port, "1001");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(Http(port, "GET", "/check", after).Status, 200);
  EXPECT_TRUE(s->Running());
}

// At least the I/O threads the service starts: it starts one per CPU it
// may run on (it inherits this process's affinity), less the CPUs it
// leaves to the store's connections.
int ServiceThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::string CheckRequest(std::string_view token) {
  return "GET /check HTTP/1.1\r\nHost: t\r\ntoken: " + std::string(token) + "\r\n\r\n";
}

TEST_F(WebRedisTest, NotFoundAnsweredWhileRedisIsFrozen) {
  const auto s = launch({"--redis", redisFlag()});
  ASSERT_TRUE(s->Up());
  const int port = s->Port();
  const std::string token = Login(port, "1000");
  ASSERT_FALSE(token.empty());

  redis().Pause();
  // Store-bound requests kept in flight on every I/O thread (connections
  // are handed to the threads in turn) for as long as the 404s run; each
  // waits for the frozen store until its deadline, and is sent again.
  const int connections = 2 * ServiceThreads();
  std::atomic<bool> frozen{true};
  std::atomic<int> notFrozen{0};  // store answers other than 503 before the resume
  std::vector<std::thread> storeClients;
  for (int i = 0; i < connections; ++i) {
    storeClients.emplace_back([&] {
      e2e::Connection c(port);
      while (frozen.load() && c.Send(CheckRequest(token))) {
        const std::optional<Response> r = c.Read();
        if (!r) break;
        if (frozen.load() && r->Status != 503) ++notFrozen;
      }
    });
  }
  // 404s on as many connections again, so that every I/O thread serves
  // some: each is answered although the store-bound requests wait.
  constexpr int kPerConnection = 50;
  std::atomic<int> notFound{0};
  std::vector<std::thread> probes;
  for (int i = 0; i < connections; ++i) {
    probes.emplace_back([&] {
      e2e::Connection c(port);
      for (int n = 0; n < kPerConnection; ++n) {
        if (!c.Send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n")) return;
        const std::optional<Response> r = c.Read();
        if (!r) return;
        if (r->Status == 404 && r->Body == "404 page not found") ++notFound;
      }
    });
  }
  for (std::thread& t : probes) t.join();
  const int answeredWhileFrozen = notFound.load();
  const int storeAnsweredWhileFrozen = notFrozen.load();
  frozen = false;
  redis().Resume();
  for (std::thread& t : storeClients) t.join();

  EXPECT_EQ(answeredWhileFrozen, connections * kPerConnection);
  EXPECT_EQ(storeAnsweredWhileFrozen, 0);  // the store-bound ones waited, or got 503
  // And the service recovers by itself.
  EXPECT_EQ(Http(port, "GET", "/check", token).Status, 200);
  EXPECT_TRUE(s->Running());
}

TEST_F(WebRedisTest, SigtermAnswersTheRequestsInFlightThenExitsZero) {
  const auto s = launch({"--redis", redisFlag()});
  ASSERT_TRUE(s->Up());
  const int port = s->Port();
  const std::string token = Login(port, "1000");
  ASSERT_FALSE(token.empty());

  // Requests held in flight by a frozen store when the signal comes.
  redis().Pause();
  std::vector<std::unique_ptr<e2e::Connection>> inFlight;
  for (int i = 0; i < 8; ++i) {
    inFlight.push_back(std::make_unique<e2e::Connection>(port));
    ASSERT_TRUE(inFlight.back()->Send(CheckRequest(token)));
  }
  e2e::Connection login(port);
  ASSERT_TRUE(login.Send(
      "POST /login HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 12\r\n\r\nuser_id=2000"));
  // Time for the service to read them (they then wait for the store).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::kill(s->Pid(), SIGTERM), 0);
  redis().Resume();

  for (auto& c : inFlight) {
    const std::optional<Response> r = c->Read();
    ASSERT_TRUE(r) << "a request in flight got no answer";
    EXPECT_EQ(r->Status, 200) << r->Body;
  }
  const std::optional<Response> logged = login.Read();
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->Status, 200) << logged->Body;
  EXPECT_FALSE(e2e::TokenOf(logged->Body).empty()) << logged->Body;
  EXPECT_EQ(s->WaitExit(kTimeoutMs), 0) << s->Stderr();
}

TEST_F(WebRedisTest, HealthzFollowsRedis) {
  const auto s = launch({"--redis", redisFlag()});
  ASSERT_TRUE(s->Up());
  const int port = s->Port();
  const std::string up = R"({"status":"ok"})", down = R"({"error":"storage unavailable"})";
  // The store reconnects by itself, in steps: a few tries.
  auto healthzBecomes = [&](int status) {
    for (int i = 0; i < 50; ++i) {
      if (Http(port, "GET", "/healthz").Status == status) return true;
    }
    return false;
  };

  Response r = Http(port, "GET", "/healthz");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, up);
  redis().Pause();  // answers nothing: the PING's deadline passes
  r = Http(port, "GET", "/healthz");
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, down);
  redis().Resume();
  EXPECT_TRUE(healthzBecomes(200));
  redis().Stop();
  EXPECT_TRUE(healthzBecomes(503));
  ASSERT_TRUE(redis().Restart());
  EXPECT_TRUE(healthzBecomes(200));
}

// On a cluster /healthz asks every master: one master that does not answer
// is enough for a 503.
TEST_F(WebRedisClusterTest, HealthzFollowsEveryClusterMaster) {
  auto cluster = storage::redis::testing::RedisCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().Text();
  const auto s = launch({"--redis-cluster", (*cluster)->Seeds()[0]});
  ASSERT_TRUE(s->Up());
  const int port = s->Port();
  const std::string up = R"({"status":"ok"})", down = R"({"error":"storage unavailable"})";
  auto healthzBecomes = [&](int status) {
    for (int i = 0; i < 50; ++i) {
      if (Http(port, "GET", "/healthz").Status == status) return true;
    }
    return false;
  };
  // The masters as the cluster sees them now (a pause may have moved one).
  auto masters = [&] {
    std::set<int> ports;
    if (auto owners = (*cluster)->SlotOwners(FirstPort(**cluster))) {
      ports.insert(owners->begin(), owners->end());
    }
    ports.erase(0);
    return std::vector<int>(ports.begin(), ports.end());
  };
  ASSERT_EQ(masters().size(), 3u);

  Response r = Http(port, "GET", "/healthz");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, up);
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<int> now = masters();
    ASSERT_EQ(now.size(), 3u);
    const int master = now[i];
    RedisServer* m = (*cluster)->Node(master);
    m->Pause();  // answers nothing: its PING's deadline passes
    r = Http(port, "GET", "/healthz");
    m->Resume();
    EXPECT_EQ(r.Status, 503) << master;
    EXPECT_EQ(r.Body, down) << master;
    // Paused past the node timeout the master may have lost its slots to its
    // replica; either way every master of the slot map answers again.
    EXPECT_TRUE(healthzBecomes(200)) << master;
  }
}

TEST_F(WebRedisStartUpTest, PasswordFromFileOrEnvironment) {
  const std::string password = RandomPassword();
  auto redis = RedisServer::Start({.Password = password});
  ASSERT_TRUE(redis) << redis.error().Text();
  const auto file =
      std::filesystem::temp_directory_path() / ("web-redis-password-" + std::to_string(::getpid()));
  std::ofstream(file) << password << "\n";
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> Env;
    std::string Failure;  // empty: serves
  };
  const Case cases[] = {
      {{"--redis-password-file", file.string()}, {}, ""},
      {{}, {"VELTRA_REDIS_PASSWORD=" + password}, ""},
      {{}, {}, "服务器启动失败:storage unavailable: ping: NOAUTH"},
      {{},
       {"VELTRA_REDIS_PASSWORD=not-" + password},
       "服务器启动失败:storage unavailable: authentication failed: WRONGPASS"},
      {{"--redis-password-file", file.string() + ".absent"},
       {},
       "服务器启动失败:cannot read redis password file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--redis", RedisFlag(**redis)};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const auto s = launch(args, c.Env);
    const int port = s->Port();
    if (c.Failure.empty()) {
      ASSERT_TRUE(s->Up());
      EXPECT_FALSE(Login(port, "1").empty());
    } else {
      EXPECT_EQ(s->WaitExit(kTimeoutMs), 1);
      EXPECT_NE(s->Stderr().find(c.Failure), std::string::npos) << s->Stderr();
    }
    EXPECT_EQ(s->Stderr().find(password), std::string::npos) << s->Stderr();
  }
  std::filesystem::remove(file);
}

TEST_F(WebRedisStartUpTest, TlsAndAclUserFromTheCommandLine) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "web-redis-pki-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  auto pki = storage::redis::testing::MakeTestPki(dir);
  ASSERT_TRUE(pki) << pki.error().Text();
  auto redis =
      RedisServer::Start({.Password = RandomPassword(),
                          .Tls = storage::redis::testing::ServerTls{.CertFile = pki->ServerCert,
                                                                    .KeyFile = pki->ServerKey,
                                                                    .CaFile = pki->CaFile,
                                                                    .AuthClients = true}});
  ASSERT_TRUE(redis) << redis.error().Text();
  const std::string password = RandomPassword();
  ASSERT_TRUE((*redis)->Run({"ACL", "SETUSER", "svc", "on", ">" + password, "~veltra:*", "+@all"}));
  const std::string tls = "127.0.0.1:" + std::to_string((*redis)->TlsPort());
  const std::vector<std::string> client = {"--redis-cert", pki->ClientCert, "--redis-key",
                                           pki->ClientKey};

  struct Case {
    std::vector<std::string> Args;
    std::string User;
    std::string Failure;  // empty: serves
  };
  const Case cases[] = {
      {{"--redis-ca", pki->CaFile}, "svc", ""},
      {{"--redis-ca", pki->OtherCaFile},
       "svc",
       "服务器启动失败:storage unavailable: tls handshake with " + tls},
      {{"--redis-ca", pki->CaFile},
       "nobody",
       "服务器启动失败:storage unavailable: authentication failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args[1] + " " + c.User);
    std::vector<std::string> args = {"--redis", tls, "--redis-tls", "--redis-user", c.User};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    args.insert(args.end(), client.begin(), client.end());
    const auto s = launch(args, {"VELTRA_REDIS_PASSWORD=" + password});
    const int port = s->Port();
    if (c.Failure.empty()) {
      ASSERT_TRUE(s->Up());
      const std::string token = Login(port, "1000");
      ASSERT_FALSE(token.empty());
      EXPECT_EQ(Http(port, "GET", "/check", token).Status, 200);
      EXPECT_EQ(Http(port, "GET", "/healthz").Status, 200);
      EXPECT_EQ(*(*redis)->Run({"EXISTS", "veltra:token:" + token}), "1");
    } else {
      EXPECT_EQ(s->WaitExit(kTimeoutMs), 1);
      EXPECT_NE(s->Stderr().find(c.Failure), std::string::npos) << s->Stderr();
    }
    EXPECT_EQ(s->Stderr().find(password), std::string::npos) << s->Stderr();
  }
  std::filesystem::remove_all(dir);
}

TEST_F(WebRedisStartUpTest, UnreachableRedisAtStartUp) {
  const int redisPort = FreePort();
  const auto s = launch({"--redis", "127.0.0.1:" + std::to_string(redisPort)});
  EXPECT_EQ(s->WaitExit(kTimeoutMs), 1);
  EXPECT_NE(s->Stderr().find("服务器启动失败:storage unavailable: connect to 127.0.0.1:" +
                             std::to_string(redisPort) + ": connection refused"),
            std::string::npos)
      << s->Stderr();
}

TEST_F(WebRedisStartUpTest, CommandLine) {
  const auto help = launch({"--help"});
  EXPECT_EQ(help->WaitExit(kTimeoutMs), 0);
  const auto bad = launch({"--redis-password", "secret-value"});
  EXPECT_EQ(bad->WaitExit(kTimeoutMs), 2);
  EXPECT_NE(bad->Stderr().find("--redis-password is not accepted"), std::string::npos);
  EXPECT_EQ(bad->Stderr().find("secret-value"), std::string::npos);
}

}  // namespace
}  // namespace veltra::examples::web
