// The demo's routes over a store that fails on purpose, served in process:
// a logout or kick-out the store did not carry out is never answered as
// done, and a store that cannot be reached is named to the client only as
// "storage unavailable".
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "veltra/core/adapter/testing/failing_store.h"
#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"
#include "veltra/examples/web/common/routes.h"
#include "veltra/integrations/web/export.h"
#include "veltra/integrations/web/plugin.h"
#include "veltra/platform/http/engine.h"
#include "veltra/platform/log/log.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::hardening {
namespace {

using core::adapter::testing::FailingStore;
using Op = FailingStore::Op;
namespace http = platform::http;

class RevocationRoutes : public testing::Test {
 protected:
  RevocationRoutes() {
    auto config = integrations::web::DefaultConfig();
    config->TokenName = "token";
    config->Timeout = 7200;
    manager_ = core::manager::NewManager(store_, config);
    integrations::web::SetManager(manager_);
    plugin_ = integrations::web::NewPlugin(manager_);
    examples::web::RegisterPublicRoutes(*engine_);
    examples::web::RegisterProtectedRoutes(*engine_, *plugin_);
  }
  ~RevocationRoutes() override {
    manager_->WaitIdle();
    integrations::web::SetManager(nullptr);
  }

  http::Response Post(const std::string& target, const std::string& token,
                      const std::string& form = "") {
    http::Request r{.method = "POST", .target = target};
    if (!token.empty()) r.headers.emplace_back("token", token);
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = form;
    return engine_->Serve(r);
  }
  int Check(const std::string& token) {
    return engine_->Serve(http::Request{.target = "/check", .headers = {{"token", token}}}).status;
  }
  std::string Login(const std::string& id) {
    const http::Response r = Post("/login", "", "user_id=" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string prefix = R"({"message":"登录成功","token":")";
    return r.body.starts_with(prefix)
               ? r.body.substr(prefix.size(), r.body.size() - prefix.size() - 2)
               : "";
  }

  std::shared_ptr<FailingStore> store_ =
      std::make_shared<FailingStore>(storage::memory::NewStorage());
  std::shared_ptr<core::manager::Manager> manager_;
  std::shared_ptr<integrations::web::Plugin> plugin_;
  std::shared_ptr<http::Engine> engine_ = http::Engine::New();
};

TEST_F(RevocationRoutes, FailedLogoutAndKickoutAreAnsweredAsFailuresAndTheTokenStaysLive) {
  struct Case {
    const char* cause;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"storage unavailable: connect to 10.0.0.7:6379: connection refused", 503,
       R"({"error":"storage unavailable"})"},
      {"read-only replica", 500, R"({"error":"read-only replica"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    const std::string victim = Login("1000");
    const std::string admin = Login("admin");
    ASSERT_EQ(Check(victim), 200);

    store_->FailOn(Op::kDelete, "veltra:token:", base::Error(c.cause));
    const http::Response logout = Post("/logout", victim);
    EXPECT_EQ(logout.status, c.status);
    EXPECT_EQ(logout.body, c.body);
    const http::Response kick = Post("/api/kickout/1000", admin);
    EXPECT_EQ(kick.status, c.status);
    EXPECT_EQ(kick.body, c.body);
    EXPECT_EQ(Check(victim), 200);  // nothing claimed that did not happen

    store_->Heal();
    store_->FailOn(Op::kGet, "veltra:account:", base::Error(c.cause));
    const http::Response unread = Post("/api/kickout/1000", admin);
    EXPECT_EQ(unread.status, c.status);
    EXPECT_EQ(unread.body, c.body);
    EXPECT_EQ(Check(victim), 200);

    store_->Heal();
    EXPECT_EQ(Post("/api/kickout/1000", admin).body, R"({"message":"踢人成功"})");
    EXPECT_EQ(Check(victim), 401);
    EXPECT_EQ(Post("/logout", admin).body, R"({"message":"登出成功"})");
    EXPECT_EQ(Check(admin), 401);
  }
  // The address went to standard error, not to the client.
  EXPECT_TRUE(platform::log::Flush());

  const std::string fresh = Login("1000");
  EXPECT_EQ(Check(fresh), 200);
}

TEST_F(RevocationRoutes, LoginsTheStoreCannotHoldGet503) {
  store_->FailOn(Op::kSet, "veltra:token:", base::Error("storage full"));
  http::Response full = Post("/login", "", "user_id=1000");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, R"({"error":"storage full"})");
  store_->Heal();
  store_->FailOn(Op::kSet, "veltra:account:", base::Error("storage full"));
  full = Post("/login", "", "user_id=1000");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, R"({"error":"storage full"})");
  store_->Heal();
  EXPECT_EQ(Check(Login("1000")), 200);
}

}  // namespace
}  // namespace veltra::hardening
