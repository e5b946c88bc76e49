// web-redis end to end while its Redis is down or full: every route answers
// by the kind of the failure (503 "storage unavailable", 503 "storage
// full"), never with a 500 that carries the store's address or Redis's own
// text, and never with a 401 that would make a client drop a valid token.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "veltra/tests/e2e/web_redis_fixture.h"

namespace veltra::examples::web {
namespace {

using e2e::MemberOf;
using e2e::Response;
using e2e::WebRedisTest;

constexpr std::string_view kUnavailable = R"({"error":"storage unavailable"})";
constexpr std::string_view kFull = R"({"error":"storage full"})";

// One request of a route table; `Token` and `Form` name what it carries.
struct Route {
  std::string Method;
  std::string Target;
  std::string Token;
  std::string Form;
};

class WebRedisErrorsTest : public WebRedisTest {
 protected:
  void SetUp() override {
    WebRedisTest::SetUp();
    service_ = launch({"--redis", redisFlag()});
    ASSERT_TRUE(service_->Up());
    token_ = service_->Login("1000");
    ASSERT_FALSE(token_.empty());
    const Response pair = service_->Http("POST", "/login?refresh=1", {}, "user_id=1000");
    ASSERT_EQ(pair.Status, 200) << pair.Body;
    refresh_ = MemberOf(pair.Body, "refresh_token");
    ASSERT_FALSE(refresh_.empty()) << pair.Body;
  }

  Response send(const Route& r) { return service_->Http(r.Method, r.Target, r.Token, r.Form); }

  std::unique_ptr<e2e::WebRedisInstance> service_;
  std::string token_;
  std::string refresh_;
};

TEST_F(WebRedisErrorsTest, EveryRouteAnswers503WhileRedisIsDown) {
  const std::string port = std::to_string(redis().Port());
  redis().Stop();
  const Route routes[] = {
      {"POST", "/login", "", "user_id=2000"},
      {"POST", "/login?refresh=1", "", "user_id=2000"},
      {"GET", "/check", token_, ""},
      {"POST", "/logout", token_, ""},
      {"GET", "/api/user", token_, ""},
      {"POST", "/api/kickout/1000", token_, ""},
      {"GET", "/api/tokens", token_, ""},
      {"POST", "/api/logout-all", token_, ""},
      {"POST", "/refresh", "", "refresh_token=" + refresh_},
      {"GET", "/healthz", "", ""},
  };
  for (const Route& r : routes) {
    const Response got = send(r);
    EXPECT_EQ(got.Status, 503) << r.Method << " " << r.Target << ": " << got.Body;
    EXPECT_EQ(got.Body, kUnavailable) << r.Method << " " << r.Target;
    EXPECT_EQ(got.Body.find(port), std::string::npos) << "the store's address went to the client";
  }
  // The causes, address included, went to standard error.
  EXPECT_NE(service_->Stderr().find("[store] storage unavailable: "), std::string::npos)
      << service_->Stderr();
  EXPECT_TRUE(service_->Running());
}

TEST_F(WebRedisErrorsTest, WritesGet503StorageFullAtMaxmemoryAndReadsGoOn) {
  ASSERT_TRUE(redis().Run({"CONFIG", "SET", "maxmemory-policy", "noeviction"}));
  ASSERT_TRUE(redis().Run({"CONFIG", "SET", "maxmemory", "1"}));
  struct Case {
    Route Request;
    int Status;
    std::string_view Body;  // empty: any body of that status
  };
  const Case cases[] = {
      {{"POST", "/login", "", "user_id=2000"}, 503, kFull},
      {{"POST", "/login?refresh=1", "", "user_id=2000"}, 503, kFull},
      {{"POST", "/refresh", "", "refresh_token=" + refresh_}, 503, kFull},
      // Reads and deletions are what Redis still serves at its limit.
      {{"GET", "/check", token_, ""}, 200, ""},
      {{"GET", "/api/user", token_, ""}, 200, ""},
      {{"GET", "/api/tokens", token_, ""}, 200, ""},
      {{"GET", "/healthz", "", ""}, 200, ""},
  };
  for (const Case& c : cases) {
    const Response got = send(c.Request);
    const std::string what = c.Request.Method + " " + c.Request.Target + ": " + got.Body;
    EXPECT_EQ(got.Status, c.Status) << what;
    if (!c.Body.empty()) {
      EXPECT_EQ(got.Body, c.Body) << what;
    }
    EXPECT_EQ(got.Body.find("OOM"), std::string::npos) << what;
    EXPECT_EQ(got.Body.find("redis error"), std::string::npos) << what;
  }
}

// A disabled account is refused with 403 (keep the credential), a dead
// credential with 401 (drop it): the refresh token survives the refusal.
TEST_F(WebRedisErrorsTest, ADisabledAccountGets403AndKeepsItsRefreshToken) {
  ASSERT_TRUE(redis().Run({"SET", "veltra:disable:1000", "1"}));
  const Route refused[] = {
      {"POST", "/login", "", "user_id=1000"},
      {"POST", "/login?refresh=1", "", "user_id=1000"},
      {"POST", "/refresh", "", "refresh_token=" + refresh_},
  };
  for (const Route& r : refused) {
    const Response got = send(r);
    EXPECT_EQ(got.Status, 403) << r.Target << ": " << got.Body;
    EXPECT_EQ(got.Body, R"({"error":"account is disabled"})") << r.Target;
  }
  const Response unknown = send({"POST", "/refresh", "", "refresh_token=never-issued"});
  EXPECT_EQ(unknown.Status, 401);
  EXPECT_EQ(unknown.Body, R"({"error":"invalid refresh token"})");
  ASSERT_TRUE(redis().Run({"DEL", "veltra:disable:1000"}));
  const Response refreshed = send({"POST", "/refresh", "", "refresh_token=" + refresh_});
  EXPECT_EQ(refreshed.Status, 200) << refreshed.Body;
}

}  // namespace
}  // namespace veltra::examples::web
