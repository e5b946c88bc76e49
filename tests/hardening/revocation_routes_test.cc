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

// Requests go straight into the engine through Serve, with no socket, and the routes reach the
// same store_ that the tests set rules on. Rules therefore act on the very calls a request causes,
// and stay until Heal.
class RevocationRoutes : public testing::Test {
 protected:
  RevocationRoutes() {
    auto config = integrations::web::DefaultConfig();
    config->TokenName = "token";
    config->Timeout = 7200;
    manager_ = core::manager::NewManager(store_, config);
    // This pointer lives outside the fixture, so the destructor has to reset it or the next test
    // would find this test's manager.
    integrations::web::SetManager(manager_);
    plugin_ = integrations::web::NewPlugin(manager_);
    examples::web::RegisterPublicRoutes(*engine_);
    examples::web::RegisterProtectedRoutes(*engine_, *plugin_);
  }
  ~RevocationRoutes() override {
    // Background work is finished first, while the manager and its store are still held.
    manager_->WaitIdle();
    integrations::web::SetManager(nullptr);
  }

  http::Response post(const std::string& target, const std::string& token,
                      const std::string& form = "") {
    http::Request r{.Method = "POST", .Target = target};
    // An empty token means no header at all, which is how login posts.
    if (!token.empty()) r.Headers.emplace_back("token", token);
    r.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.Body = form;
    return engine_->Serve(r);
  }
  // Gives 200 while the token is live and 401 once it has ended.
  int check(const std::string& token) {
    return engine_->Serve(http::Request{.Target = "/check", .Headers = {{"token", token}}}).Status;
  }
  std::string login(const std::string& id) {
    const http::Response r = post("/login", "", "user_id=" + id);
    EXPECT_EQ(r.Status, 200) << r.Body;
    const std::string prefix = R"({"message":"登录成功","token":")";
    // The token is what lies between the prefix and the closing quote and brace: for a body ending
    // in abc"} the last two characters are cut and abc remains. Any other body gives an empty
    // string.
    return r.Body.starts_with(prefix)
               ? r.Body.substr(prefix.size(), r.Body.size() - prefix.size() - 2)
               : "";
  }

  std::shared_ptr<FailingStore> store_ =
      std::make_shared<FailingStore>(storage::memory::NewStorage());
  std::shared_ptr<core::manager::Manager> manager_;
  std::shared_ptr<integrations::web::Plugin> plugin_;
  std::shared_ptr<http::Engine> engine_ = http::Engine::New();
};

TEST_F(RevocationRoutes, FailedLogoutAndKickoutAreAnsweredAsFailuresAndTheTokenStaysLive) {
  // Code and Cause make up the injected error; Status and Body are what each failing route must
  // answer. An unavailable store is cut down to its general text with 503, while an unknown error
  // keeps its text with 500.
  struct Case {
    base::ErrorCode Code;
    const char* Cause;
    int Status;
    const char* Body;
  };
  const Case cases[] = {
      {base::ErrorCode::kUnavailable,
       "storage unavailable: connect to 10.0.0.7:6379: connection refused", 503,
       R"({"error":"storage unavailable"})"},
      {base::ErrorCode::kUnknown, "read-only replica", 500, R"({"error":"read-only replica"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Cause);
    const std::string victim = login("1000");
    // The kick-out is sent with a token of another account, so ending the victim's login does not
    // end the one making the request.
    const std::string admin = login("admin");
    ASSERT_EQ(check(victim), 200);

    // Logout and kick-out both delete the token record, so one rule fails both. Checks need no
    // delete and keep working.
    store_->FailOn(Op::kDelete, "veltra:token:", base::Error(c.Code, c.Cause));
    const http::Response logout = post("/logout", victim);
    EXPECT_EQ(logout.Status, c.Status);
    EXPECT_EQ(logout.Body, c.Body);
    const http::Response kick = post("/api/kickout/1000", admin);
    EXPECT_EQ(kick.Status, c.Status);
    EXPECT_EQ(kick.Body, c.Body);
    EXPECT_EQ(check(victim), 200);  // nothing claimed that did not happen

    store_->Heal();
    // Only the account mapping is unreadable; token records can still be read, so the admin's
    // request gets as far as the kick-out.
    store_->FailOn(Op::kGet, "veltra:account:", base::Error(c.Code, c.Cause));
    const http::Response unread = post("/api/kickout/1000", admin);
    EXPECT_EQ(unread.Status, c.Status);
    EXPECT_EQ(unread.Body, c.Body);
    EXPECT_EQ(check(victim), 200);

    store_->Heal();
    // The same request succeeds once the store is healed, so the failures above left nothing
    // behind that blocks a later kick-out.
    EXPECT_EQ(post("/api/kickout/1000", admin).Body, R"({"message":"踢人成功"})");
    EXPECT_EQ(check(victim), 401);
    EXPECT_EQ(post("/logout", admin).Body, R"({"message":"登出成功"})");
    EXPECT_EQ(check(admin), 401);
  }
  // The address went to standard error, not to the client.
  EXPECT_TRUE(platform::log::Flush());

  const std::string fresh = login("1000");
  EXPECT_EQ(check(fresh), 200);
}

TEST_F(RevocationRoutes, LoginsTheStoreCannotHoldGet503) {
  store_->FailOn(Op::kSet, "veltra:token:", core::adapter::StorageFull());
  http::Response full = post("/login", "", "user_id=1000");
  EXPECT_EQ(full.Status, 503);
  EXPECT_EQ(full.Body, R"({"error":"storage full"})");
  store_->Heal();
  // The token write now succeeds and the later mapping write fails. The manager wraps that error
  // in a longer text, yet the client must get the same 503 and the same short body.
  store_->FailOn(Op::kSet, "veltra:account:", core::adapter::StorageFull());
  full = post("/login", "", "user_id=1000");
  EXPECT_EQ(full.Status, 503);
  EXPECT_EQ(full.Body, R"({"error":"storage full"})");
  store_->Heal();
  // After both refusals a normal login works, and its token checks.
  EXPECT_EQ(check(login("1000")), 200);
}

}  // namespace
}  // namespace veltra::hardening
