#include "veltra/examples/web/common/routes.h"

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "veltra/core/adapter/storage.h"
#include "veltra/core/manager/manager.h"
#include "veltra/integrations/web/export.h"
#include "veltra/integrations/web/plugin.h"
#include "veltra/platform/json/json.h"
#include "veltra/platform/log/log.h"
#include "veltra/tavutil/tavutil.h"

namespace veltra::examples::web {
namespace {

namespace http = platform::http;
namespace api = integrations::web;
using platform::json::Member;

void Error(http::Context& c, int status, std::string_view text) {
  Member body[] = {{"error", text}};
  c.JSON(status, body);
}

// Answers an operation that failed, by its error's kind: the one table of
// core/context/error_status.h (a store that cannot be reached gets 503
// "storage unavailable", its address going to standard error only; a store
// without room 503 "storage full").
void Failed(http::Context& c, const base::Error& e) { api::AnswerError(c, e); }

void AnswerLogin(http::Context& c, const base::Result<std::string>& token) {
  if (!token) return Failed(c, token.error());
  Member body[] = {{"message", "登录成功"}, {"token", *token}};
  c.JSON(200, body);
}

void Login(http::Context& c) {
  const std::string_view userID = c.PostForm("user_id");
  if (userID.empty()) return Error(c, 400, "user_id is required");
  AnswerLogin(c, api::Login(userID));
}

// Login answered where the store answers, at most `limit` at once (beyond
// it: 503 "server busy"). A login with a refresh token, or one the Manager
// cannot make without blocking, goes on down the chain (to the pool).
http::Handler DeferredLogin(std::shared_ptr<AdmissionLimit> limit) {
  return [limit = std::move(limit)](http::Context& c) {
    if (c.Query("refresh") == "1") return;
    const std::shared_ptr<core::manager::Manager> mgr = tavutil::GetManager();
    if (!mgr->CanLoginAsync()) return;
    c.Abort();
    const std::string_view userID = c.PostForm("user_id");
    if (userID.empty()) return Error(c, 400, "user_id is required");
    if (!limit->Enter()) return AnswerBusy(c);
    mgr->LoginAsync(userID, [limit, done = c.Defer()](base::Result<std::string> token) mutable {
      AnswerLogin(done.GetContext(), token);
      // Counted out before the answer goes, as the pool does.
      limit->Leave();
      std::move(done).Complete();
    });
  };
}

// POST /login, with ?refresh=1 answering a refresh token too.
void LoginMaybeRefresh(http::Context& c) {
  if (!LoginWithRefresh(c)) Login(c);
}

void Logout(http::Context& c) {
  const std::string_view token = c.Header("token");
  if (token.empty()) return Error(c, 400, "token is required");
  if (base::Status st = api::LogoutByToken(token); !st) return Failed(c, st.error());
  Member body[] = {{"message", "登出成功"}};
  c.JSON(200, body);
}

void AnswerCheck(http::Context& c, const core::manager::TokenCheck& check) {
  // Not a 401 when the store could not answer: the token may well be live.
  // Answered as the middleware answers it, the cause to standard error.
  if (check.State == core::manager::TokenCheck::Outcome::kStoreError) {
    if (check.StoreError) platform::log::PrintlnLimited("[store] " + check.StoreError->Text());
    return api::DefaultRefusal(c, check);
  }
  if (!check.Live()) return Error(c, 401, "未登录");
  Member body[] = {{"login_id", check.LoginID}, {"message", "已登录"}};
  c.JSON(200, body);
}

void Check(http::Context& c) {
  const std::string_view token = c.Header("token");
  if (token.empty()) return Error(c, 400, "token is required");
  // One read of the record answers both IsLogin and GetLoginID.
  AnswerCheck(c, tavutil::GetManager()->CheckToken(token));
}

// Check, answered where the store answers.
void CheckDeferred(http::Context& c) {
  const std::string_view token = c.Header("token");
  if (token.empty()) return Error(c, 400, "token is required");
  tavutil::GetManager()->CheckTokenAsync(
      token, [done = c.Defer()](core::manager::TokenCheck check) mutable {
        AnswerCheck(done.GetContext(), check);
        std::move(done).Complete();
      });
}

// The login id behind the "token" header: what the middleware read for that
// very token, else (the middleware found the token elsewhere) GetLoginID.
std::string HeaderLoginID(http::Context& c) {
  const std::string_view token = c.Header("token");
  if (const std::any* v = c.Get(api::kCheckedKey); v != nullptr && !token.empty()) {
    const auto* checked = std::any_cast<api::CheckedLogin>(v);
    if (checked != nullptr && checked->Token == token) return checked->LoginID;
  }
  return api::GetLoginID(token).value_or("");
}

void User(http::Context& c) {
  const std::string loginID = HeaderLoginID(c);
  const std::string name = "User " + loginID;
  Member body[] = {{"name", name}, {"user_id", loginID}};
  c.JSON(200, body);
}

void Kickout(http::Context& c) {
  if (base::Status st = api::Kickout(c.Param("user_id")); !st) return Failed(c, st.error());
  Member body[] = {{"message", "踢人成功"}};
  c.JSON(200, body);
}

}  // namespace

void RegisterNetworkedRoutes(http::RouterGroup& r, const integrations::web::Plugin& plugin,
                             StorePool& pool, StorePool& accountPool) {
  auto logins = std::make_shared<AdmissionLimit>(pool.Bound());
  http::RouterGroup login = r.Group("/", {DeferredLogin(std::move(logins)), pool.Middleware()});
  login.POST("/login", LoginMaybeRefresh);
  http::RouterGroup pooled = r.Group("/", {pool.Middleware()});
  pooled.POST("/logout", Logout);
  r.GET("/check", CheckDeferred);
  // /api/user answers from the middleware's read; the kick-out's store work
  // needs a thread of the pool.
  http::RouterGroup user = r.Group("/api", {plugin.DeferringAuthMiddleware()});
  user.GET("/user", User);
  http::RouterGroup kickout = pooled.Group("/api", {plugin.AuthMiddleware()});
  kickout.POST("/kickout/:user_id", Kickout);
  http::RouterGroup listing = r.Group("/", {accountPool.Middleware()});
  RegisterAccountRoutes(pooled, listing, plugin);
}

void RegisterPublicRoutes(http::RouterGroup& r) {
  r.POST("/login", Login);
  r.POST("/logout", Logout);
  r.GET("/check", Check);
}

void RegisterPublicRoutesWithRefresh(http::RouterGroup& r) {
  r.POST("/login", LoginMaybeRefresh);
  r.POST("/logout", Logout);
  r.GET("/check", Check);
}

void RegisterProtectedRoutes(http::RouterGroup& r, const integrations::web::Plugin& plugin) {
  http::RouterGroup protectedGroup = r.Group("/api");
  protectedGroup.Use(plugin.AuthMiddleware());
  protectedGroup.GET("/user", User);
  protectedGroup.POST("/kickout/:user_id", Kickout);
}

}  // namespace veltra::examples::web
