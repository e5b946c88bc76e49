// web-redis as an operator runs it, end to end: probes, signals, the sources
// of its settings, its logs, forward authentication behind a real nginx, and
// the systemd unit.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "veltra/storage/redis/testing/redis_server.h"
#include "veltra/tests/e2e/harness.h"
#include "veltra/tests/e2e/web_redis_fixture.h"

namespace veltra::e2e {
namespace {

using storage::redis::testing::FreePort;
using storage::redis::testing::RedisServer;

// Polls `condition` every 20 ms for at most `timeoutMs`: whether it held.
bool Eventually(const std::function<bool()>& condition, int timeoutMs = kServiceTimeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A temporary directory, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "web-redis-ops-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(std::string_view name, std::string_view content = {}) const {
    const std::string p = (path_ / name).string();
    if (!content.empty()) std::ofstream(p) << content;
    return p;
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Response Get(int port, std::string_view target, const Headers& headers = {}) {
  Headers h = headers;
  h.emplace_back("Connection", "close");
  return Request(port, "GET", target, h).value_or(Response{});
}

// /livez answers whatever Redis does; /readyz follows Redis within the
// command timeout, and the outage and its end each write one line.
TEST_F(WebRedisTest, ProbesFollowRedis) {
  const auto s = launch({"--redis", redisFlag(), "--redis-timeout-ms", "300"});
  ASSERT_TRUE(s->Up());
  const std::string ok = R"({"status":"ok"})";
  struct Probe {
    const char* Path;
    int Up, Frozen;
    const char* FrozenBody;
  };
  const Probe probes[] = {
      {"/livez", 200, 200, R"({"status":"ok"})"},
      {"/readyz", 200, 503, R"({"error":"storage unavailable"})"},
      {"/healthz", 200, 503, R"({"error":"storage unavailable"})"},
  };
  for (const Probe& p : probes) {
    const Response r = s->Http("GET", p.Path);
    EXPECT_EQ(r.Status, p.Up) << p.Path;
    EXPECT_EQ(r.Body, ok) << p.Path;
  }
  // Every connection of the service names itself.
  const auto clients = redis().Run({"CLIENT", "LIST"});
  ASSERT_TRUE(clients);
  EXPECT_NE(clients->find("name=veltra-web-redis"), std::string::npos) << *clients;

  redis().Pause();
  for (const Probe& p : probes) {
    // Answered (within the 300 ms command timeout, long before the
    // client's own time-out) although Redis does not answer.
    const Response r = s->Http("GET", p.Path);
    EXPECT_EQ(r.Status, p.Frozen) << p.Path;
    EXPECT_EQ(r.Body, p.FrozenBody) << p.Path;
  }
  EXPECT_TRUE(Eventually([&] {
    return s->Stderr().find("[store] unreachable: ") != std::string::npos;
  })) << s->Stderr();
  redis().Resume();
  EXPECT_TRUE(Eventually([&] { return s->Http("GET", "/readyz").Status == 200; }));
  EXPECT_TRUE(Eventually([&] {
    return s->Stderr().find("[store] reachable again") != std::string::npos;
  })) << s->Stderr();
  EXPECT_TRUE(s->Running());
}

TEST_F(WebRedisTest, SighupLeavesItServingAndReopensTheLogFile) {
  TempDir dir;
  const std::string log = dir.File("web-redis.log");
  for (const bool withFile : {false, true}) {
    SCOPED_TRACE(withFile ? "with --log-file" : "without");
    std::vector<std::string> args = {"--redis", redisFlag()};
    if (withFile) args.insert(args.end(), {"--log-file", log});
    const auto s = launch(args);
    ASSERT_TRUE(s->Up());
    const std::string token = s->Login("1000");
    ASSERT_FALSE(token.empty());
    if (withFile) {
      ASSERT_TRUE(
          Eventually([&] { return ReadFile(log).find("\"/login\"") != std::string::npos; }));
      std::filesystem::rename(log, log + ".1");  // as logrotate does
    }
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::kill(s->Pid(), SIGHUP), 0);
    EXPECT_EQ(s->Http("GET", "/check", token).Status, 200);
    EXPECT_TRUE(s->Running());
    if (withFile) {
      // Once the signal is taken (the signal thread does it soon after),
      // the lines go to a new file of the old name; the moved one keeps
      // what it had.
      EXPECT_TRUE(Eventually([&] {
        (void)s->Http("GET", "/livez");
        return ReadFile(log).find("\"/livez\"") != std::string::npos;
      }));
      EXPECT_NE(ReadFile(log + ".1").find("\"/login\""), std::string::npos);
      EXPECT_EQ(ReadFile(log).find("\"/login\""), std::string::npos);
    }
    ASSERT_EQ(::kill(s->Pid(), SIGTERM), 0);
    EXPECT_EQ(s->WaitExit(), 0) << s->Stderr();
  }
}

// SIGTERM with a drain: /readyz says 503 at once while every other route
// serves on; then the orderly stop, status 0. A second signal ends the
// drain early.
TEST_F(WebRedisTest, SigtermDrainsThenExitsZero) {
  struct Case {
    const char* Drain;
    int Signals;
  };
  for (const Case& c : {Case{"2", 1}, Case{"600", 2}}) {
    SCOPED_TRACE(std::string("drain ") + c.Drain);
    const auto s = launch({"--redis", redisFlag(), "--drain-seconds", c.Drain});
    ASSERT_TRUE(s->Up());
    const std::string token = s->Login("1000");
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(s->Http("GET", "/readyz").Status, 200);

    ASSERT_EQ(::kill(s->Pid(), SIGTERM), 0);
    EXPECT_TRUE(Eventually([&] { return s->Http("GET", "/readyz").Status == 503; }));
    const Response ready = s->Http("GET", "/readyz");
    const Response check = s->Http("GET", "/check", token);
    EXPECT_EQ(ready.Body, R"({"error":"draining"})");
    EXPECT_EQ(check.Status, 200) << check.Body;
    EXPECT_EQ(check.Body, R"({"login_id":"1000","message":"已登录"})");
    EXPECT_EQ(s->Http("GET", "/livez").Status, 200);
    EXPECT_FALSE(s->Login("2000").empty());
    if (c.Signals == 2) {
      ASSERT_EQ(::kill(s->Pid(), SIGTERM), 0);
    }
    EXPECT_EQ(s->WaitExit(kServiceTimeoutMs), 0) << s->Stderr();
    const std::string err = s->Stderr();
    EXPECT_NE(err.find("服务器已停止"), std::string::npos) << err;
  }
}

// Every setting from the config file, the environment or a flag, in that
// order of strength. The token name shows which source won: /auth finds the
// token in the header of that name only.
TEST_F(WebRedisTest, ConfigFileEnvironmentAndFlagsCombine) {
  TempDir dir;
  const std::string conf = dir.File("web-redis.conf",
                                    "# the store and the token name from the file\n"
                                    "redis = \"" +
                                        redisFlag() +
                                        "\"\n"
                                        "token-name = \"file-token\"\n"
                                        "redis-timeout-ms = 500\n");
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> Env;
    std::string Wins;
  };
  const Case cases[] = {
      {{"--config", conf}, {}, "file-token"},
      {{"--config", conf}, {"VELTRA_TOKEN_NAME=env-token"}, "env-token"},
      {{"--config", conf, "--token-name", "flag-token"},
       {"VELTRA_TOKEN_NAME=env-token"},
       "flag-token"},
      {{}, {"VELTRA_CONFIG=" + conf}, "file-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Wins);
    const auto s = launch(c.Args, c.Env);
    ASSERT_TRUE(s->Up());
    const std::string token = s->Login("1000");
    ASSERT_FALSE(token.empty());
    for (const std::string name : {"file-token", "env-token", "flag-token"}) {
      const Response r = Get(s->Port(), "/auth", {{name, token}});
      EXPECT_EQ(r.Status, name == c.Wins ? 200 : 401) << name;
    }
  }
  // A setting that does not parse names its source and stops the start.
  const std::string bad = dir.File("bad.conf", "redis-timeout-ms = 0\n");
  const auto s = launch({"--config", bad});
  EXPECT_EQ(s->WaitExit(), 2);
  EXPECT_NE(s->Stderr().find("invalid redis-timeout-ms in " + bad + ": 0"), std::string::npos)
      << s->Stderr();
}

TEST_F(WebRedisTest, CheckConfigAndVersion) {
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    std::string Says;
  };
  const Case cases[] = {
      {{"--check-config", "--redis", redisFlag()}, 0, "web-redis: the configuration is ok"},
      {{"--check-config", "--redis", closed},
       1,
       "web-redis: configuration check failed: storage unavailable: connect to " + closed},
      {{"--check-config", "--redis", redisFlag(), "--token-style", "jwt"},
       1,
       "web-redis: configuration check failed: --token-style jwt needs --jwt-secret-file"},
      {{"--check-config", "--redis", redisFlag(), "--redis-db", "x"},
       1,
       "web-redis: configuration check failed: invalid --redis-db: x"},
      {{"--version"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    const auto s = launch(c.Args);
    EXPECT_EQ(s->WaitExit(), c.Exit);
    EXPECT_NE(s->Stderr().find(c.Says), std::string::npos) << s->Stderr();
  }
}

// The time of a JSON line: RFC 3339 with milliseconds and the zone
// ("2006-01-02T15:04:05.000+07:00", or "Z" for the zone).
bool IsRfc3339(const std::string& t) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddd";
  if (t.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (shape[i] == 'd' ? !digit : t[i] != shape[i]) return false;
  }
  const std::string_view zone = std::string_view(t).substr(shape.size());
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
         std::isdigit(static_cast<unsigned char>(zone[1])) &&
         std::isdigit(static_cast<unsigned char>(zone[2])) &&
         std::isdigit(static_cast<unsigned char>(zone[4])) &&
         std::isdigit(static_cast<unsigned char>(zone[5]));
}

// --log-format json: every line (access lines included) one JSON object,
// none with a token; the client address from X-Forwarded-For only when the
// peer is a trusted proxy.
TEST_F(WebRedisTest, JsonLogLinesParseAndHoldNoToken) {
  struct Case {
    std::vector<std::string> Args;
    std::string Remote;  // of a request with X-Forwarded-For: 198.51.100.7
    int Access = 5;      // access lines
    bool Info = true;    // the service's info lines (start, stop)
  };
  const Case cases[] = {
      {{}, "127.0.0.1"},
      {{"--trusted-proxy", "127.0.0.0/8"}, "198.51.100.7"},
      {{"--trusted-proxy", "10.0.0.0/8"}, "127.0.0.1"},
      {{"--access-log", "off", "--log-level", "warn"}, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    TempDir dir;
    const std::string log = dir.File("web-redis.log");
    std::vector<std::string> args = {"--redis", redisFlag(),  "--log-format",
                                     "json",    "--log-file", log};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const auto s = launch(args);
    ASSERT_TRUE(s->Up());
    const std::string token = s->Login("1000");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(Get(s->Port(), "/check?token=" + token, {{"token", token}}).Status, 200);
    EXPECT_EQ(Get(s->Port(), "/auth", {{"Authorization", "Bearer " + token}}).Status, 200);
    EXPECT_EQ(Get(s->Port(), "/livez", {{"X-Forwarded-For", "198.51.100.7"}}).Status, 200);
    EXPECT_EQ(s->Http("POST", "/logout", token).Status, 200);
    ASSERT_EQ(::kill(s->Pid(), SIGTERM), 0);
    ASSERT_EQ(s->WaitExit(), 0);

    const std::string text = ReadFile(log);
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    std::istringstream lines(text);
    int access = 0, service = 0;
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(j.is_object()) << line;
      ASSERT_TRUE(j.contains("time") && j["time"].is_string()) << line;
      EXPECT_TRUE(IsRfc3339(j["time"].get<std::string>())) << line;
      ASSERT_TRUE(j.contains("level") && j["level"].is_string()) << line;
      if (j.contains("status")) {
        ++access;
        EXPECT_TRUE(j["status"].is_number_integer()) << line;
        EXPECT_TRUE(j["method"].is_string()) << line;
        EXPECT_TRUE(j["latency_us"].is_number_integer()) << line;
        ASSERT_TRUE(j["path"].is_string()) << line;
        EXPECT_EQ(j["path"].get<std::string>().find('?'), std::string::npos) << line;
        if (j["path"] == "/livez") {
          EXPECT_EQ(j["remote"], c.Remote) << line;
        }
      } else {
        ++service;
        EXPECT_TRUE(j["msg"].is_string()) << line;
      }
    }
    EXPECT_EQ(access, c.Access) << text;
    if (c.Info) {
      EXPECT_GE(service, 2) << text;  // the start lines and the stop line
      EXPECT_NE(text.find(R"("msg":"服务器已停止")"), std::string::npos) << text;
    } else {
      EXPECT_EQ(service, 0) << text;  // nothing at warn or above happened
    }
  }
}

// nginx started by the test on a free loopback port with a prefix of its
// own, asking web-redis on `authPort` about every request (auth_request) and
// answering a static page with the login id web-redis answered.
class Nginx {
 public:
  Nginx(const TempDir& dir, int authPort) : port_(FreePort()) {
    const std::string prefix = dir.Path().string();
    std::filesystem::create_directories(dir.Path() / "www");
    std::ofstream(dir.Path() / "www" / "index.html") << "hello\n";
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << prefix << "/nginx.pid;\nerror_log " << prefix << "/error.log warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << temp << "_temp_path " << prefix << "/" << temp << ";\n";
    }
    conf << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
         << "    location = /_auth {\n      internal;\n"
         << "      proxy_pass http://127.0.0.1:" << authPort << "/auth;\n"
         << "      proxy_pass_request_body off;\n"
         << "      proxy_set_header Content-Length \"\";\n    }\n"
         << "    location / {\n      auth_request /_auth;\n"
         << "      auth_request_set $login $upstream_http_x_veltra_login_id;\n"
         << "      auth_request_set $device $upstream_http_x_veltra_device;\n"
         << "      add_header X-Seen-Login-Id $login always;\n"
         << "      add_header X-Seen-Device $device always;\n"
         << "      root " << prefix << "/www;\n    }\n  }\n}\n";
    const std::string file = dir.File("nginx.conf", conf.str());
    process_ = std::make_unique<Process>(
        "/usr/sbin/nginx",
        std::vector<std::string>{"-p", prefix, "-e", prefix + "/error.log", "-c", file});
    errorLog_ = prefix + "/error.log";
  }

  testing::AssertionResult Up() {
    if (process_->WaitListening(port_, kServiceTimeoutMs)) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "nginx did not start: " << process_->Stderr() << ReadFile(errorLog_);
  }
  int Port() const { return port_; }

 private:
  int port_;
  std::string errorLog_;
  std::unique_ptr<Process> process_;
};

TEST_F(WebRedisTest, ForwardAuthenticationBehindNginx) {
  const auto s = launch({"--redis", redisFlag(), "--redis-timeout-ms", "300"});
  ASSERT_TRUE(s->Up());
  TempDir dir;
  Nginx nginx(dir, s->Port());
  ASSERT_TRUE(nginx.Up());
  const std::string token = s->Login("user-7");
  ASSERT_FALSE(token.empty());

  struct Case {
    const char* Name;
    Headers Sent;
    int Status;
    const char* LoginId;  // what nginx got from web-redis
  };
  const Case cases[] = {
      {"no token", {}, 401, ""},
      {"unknown token", {{"token", "not-a-token"}}, 401, ""},
      {"token header", {{"token", token}}, 200, "user-7"},
      {"bearer", {{"Authorization", "Bearer " + token}}, 200, "user-7"},
      {"bare authorization", {{"Authorization", token}}, 200, "user-7"},
      // The client cannot name itself: nginx sets what web-redis answered.
      {"forged", {{"X-Veltra-Login-Id", "admin"}}, 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Response r = Get(nginx.Port(), "/index.html", c.Sent);
    EXPECT_EQ(r.Status, c.Status) << r.Body;
    if (c.Status == 200) {
      EXPECT_EQ(r.Body, "hello\n");
      EXPECT_EQ(r.Header("X-Seen-Login-Id"), c.LoginId);
      EXPECT_EQ(r.Header("X-Seen-Device"), "default");
    } else {
      EXPECT_EQ(r.Header("X-Seen-Login-Id"), "");
    }
  }
  // /auth itself: empty bodies, the login id and device in headers.
  const Response direct = Get(s->Port(), "/auth", {{"token", token}});
  EXPECT_EQ(direct.Status, 200);
  EXPECT_EQ(direct.Body, "");
  EXPECT_EQ(direct.Header("X-Veltra-Login-Id"), "user-7");
  EXPECT_EQ(direct.Header("X-Veltra-Device"), "default");
  EXPECT_EQ(Get(s->Port(), "/auth").Body, "");

  // Redis frozen: never a 200, an error from nginx instead.
  redis().Pause();
  const Response frozen = Get(nginx.Port(), "/index.html", {{"token", token}});
  const Response frozenDirect = Get(s->Port(), "/auth", {{"token", token}});
  redis().Resume();
  EXPECT_GE(frozen.Status, 500) << frozen.Body;
  EXPECT_LT(frozen.Status, 600) << frozen.Body;
  EXPECT_EQ(frozenDirect.Status, 503);
  EXPECT_EQ(frozenDirect.Body, "");
  EXPECT_TRUE(Eventually([&] {
    return Get(nginx.Port(), "/index.html", {{"token", token}}).Status == 200;
  }));
  // Logged out: refused again.
  EXPECT_EQ(s->Http("POST", "/logout", token).Status, 200);
  EXPECT_EQ(Get(nginx.Port(), "/index.html", {{"token", token}}).Status, 401);
}

// The unit file passes systemd-analyze verify (with the path of the binary
// built here, as the package installs it elsewhere).
TEST(WebRedisDeployTest, SystemdUnitVerifies) {
  std::string unit = ReadFile(DEPLOY_DIR "/web-redis.service");
  ASSERT_FALSE(unit.empty());
  const std::string installed = "/usr/bin/web-redis";
  const size_t at = unit.find("ExecStart=" + installed);
  ASSERT_NE(at, std::string::npos) << unit;
  unit.replace(at + 10, installed.size(), WEB_REDIS_BINARY);
  for (const char* option : {"DynamicUser=yes", "LoadCredential=redis-password:",
                             "Restart=on-failure", "ProtectSystem=strict", "NoNewPrivileges=yes"}) {
    EXPECT_NE(unit.find(option), std::string::npos) << option;
  }
  TempDir dir;
  const std::string file = dir.File("web-redis.service", unit);
  Process verify("/usr/bin/systemd-analyze", {"verify", file});
  EXPECT_EQ(verify.WaitExit(30'000), 0) << verify.Stderr();
  EXPECT_EQ(verify.Stderr(), "");
}

}  // namespace
}  // namespace veltra::e2e
