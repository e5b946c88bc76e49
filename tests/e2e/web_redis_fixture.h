// The start-up of web-redis end-to-end tests: service processes on free
// ports, each with an environment of its own, and (WebRedisTest) a private
// redis-server for them.
//
//   TEST_F(WebRedisTest, Something) {
//     const auto s = launch({"--redis", redisFlag()});
//     ASSERT_TRUE(s->Up());
//     const std::string token = s->Login("1000");
//     EXPECT_EQ(s->Http("GET", "/check", token).Status, 200);
//   }
#ifndef VELTRA_TESTS_E2E_WEB_REDIS_FIXTURE_H_
#define VELTRA_TESTS_E2E_WEB_REDIS_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltra/storage/redis/testing/redis_server.h"
#include "veltra/tests/e2e/harness.h"
#include "veltra/tests/e2e/service_test.h"

namespace veltra::e2e {

inline constexpr int kServiceTimeoutMs = 10'000;

// One request on its own connection to 127.0.0.1:`port`, with the `token`
// header when given and `form` as an urlencoded body for POST; status 0
// when no answer came.
inline Response Http(int port, std::string_view method, std::string_view target,
                     std::string_view token = {}, std::string_view form = {}) {
  Headers headers = {{"Connection", "close"}};
  if (!token.empty()) headers.emplace_back("token", token);
  std::optional<std::string_view> body;
  if (method == "POST") {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    body = form;
  }
  return Request(port, method, target, headers, body).value_or(Response{});
}

// Logs `userId` in; its token, or "" when the login failed.
inline std::string Login(int port, std::string_view userId) {
  const Response r = Http(port, "POST", "/login", {}, "user_id=" + std::string(userId));
  return r.Status == 200 ? TokenOf(r.Body) : "";
}

// A web-redis process on a free port of its own.
class WebRedisInstance {
 public:
  // Starts web-redis with "--port <a free port>" and `args`; its environment
  // is PATH and `env` only ("NAME=value"), so that a variable of this
  // process (a password, a VELTRA_ setting) cannot leak in.
  WebRedisInstance(std::vector<std::string> args, std::vector<std::string> env)
      : port_(storage::redis::testing::FreePort()) {
    args.insert(args.begin(), {"--port", std::to_string(port_)});
    env.insert(env.begin(), "PATH=/usr/bin:/bin");
    process_ = std::make_unique<Process>(WEB_REDIS_BINARY, args, env);
  }

  // Waits until the service listens; the failure names what it wrote.
  testing::AssertionResult Up(int timeoutMs = kServiceTimeoutMs) {
    if (process_->WaitListening(port_, timeoutMs)) return testing::AssertionSuccess();
    process_->WaitExit(1'000);  // for its last words
    return testing::AssertionFailure()
           << "web-redis did not start listening on " << port_ << "; stderr:\n"
           << process_->Stderr();
  }

  int Port() const { return port_; }
  Process& Proc() { return *process_; }
  pid_t Pid() const { return process_->Pid(); }
  bool Running() { return process_->Running(); }
  std::optional<int> WaitExit(int timeoutMs = kServiceTimeoutMs) {
    return process_->WaitExit(timeoutMs);
  }
  std::string Stderr() { return process_->Stderr(); }

  Response Http(std::string_view method, std::string_view target, std::string_view token = {},
                std::string_view form = {}) const {
    return e2e::Http(port_, method, target, token, form);
  }
  std::string Login(std::string_view userId) const { return e2e::Login(port_, userId); }

 private:
  int port_;
  std::unique_ptr<Process> process_;
};

// Tests that start web-redis processes over stores of their own making.
class WebRedisFixture : public testing::Test {
 protected:
  static std::unique_ptr<WebRedisInstance> launch(std::vector<std::string> args,
                                                  std::vector<std::string> env = {}) {
    return std::make_unique<WebRedisInstance>(std::move(args), std::move(env));
  }
};

// The same with a private redis-server (no password), started for each test.
class WebRedisTest : public WebRedisFixture {
 protected:
  void SetUp() override {
    auto redis = storage::redis::testing::RedisServer::Start();
    ASSERT_TRUE(redis) << redis.error().Text();
    redis_ = std::move(*redis);
  }

  storage::redis::testing::RedisServer& redis() { return *redis_; }
  // The --redis value of the server.
  std::string redisFlag() const { return "127.0.0.1:" + std::to_string(redis_->Port()); }

  std::unique_ptr<storage::redis::testing::RedisServer> redis_;
};

}  // namespace veltra::e2e

#endif  // VELTRA_TESTS_E2E_WEB_REDIS_FIXTURE_H_
