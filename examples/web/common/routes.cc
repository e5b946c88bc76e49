#include "veltra/examples/web/common/routes.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "veltra/integrations/web/export.h"
#include "veltra/platform/json/json.h"

namespace veltra::examples::web {
namespace {

namespace http = platform::http;
namespace api = integrations::web;
using platform::json::Member;

void Error(http::Context& c, int status, std::string_view text) {
  Member body[] = {{"error", text}};
  c.JSON(status, body);
}

void Login(http::Context& c) {
  const std::string_view userID = c.PostForm("user_id");
  if (userID.empty()) return Error(c, 400, "user_id is required");
  const base::Result<std::string> token = api::Login(userID);
  if (!token) return Error(c, 500, token.error().text());
  Member body[] = {{"message", "登录成功"}, {"token", *token}};
  c.JSON(200, body);
}

void Logout(http::Context& c) {
  const std::string_view token = c.Header("token");
  if (token.empty()) return Error(c, 400, "token is required");
  (void)api::LogoutByToken(token);  // always succeeds
  Member body[] = {{"message", "登出成功"}};
  c.JSON(200, body);
}

void Check(http::Context& c) {
  const std::string_view token = c.Header("token");
  if (token.empty()) return Error(c, 400, "token is required");
  if (!api::IsLogin(token)) return Error(c, 401, "未登录");
  const std::string loginID = api::GetLoginID(token).value_or("");
  Member body[] = {{"login_id", loginID}, {"message", "已登录"}};
  c.JSON(200, body);
}

void User(http::Context& c) {
  const std::string loginID = api::GetLoginID(c.Header("token")).value_or("");
  const std::string name = "User " + loginID;
  Member body[] = {{"name", name}, {"user_id", loginID}};
  c.JSON(200, body);
}

void Kickout(http::Context& c) {
  if (base::Status st = api::Kickout(c.Param("user_id")); !st) {
    return Error(c, 500, st.error().text());
  }
  Member body[] = {{"message", "踢人成功"}};
  c.JSON(200, body);
}

}  // namespace

void RegisterPublicRoutes(http::RouterGroup& r) {
  r.POST("/login", Login);
  r.POST("/logout", Logout);
  r.GET("/check", Check);
}

void RegisterPublicRoutes(http::RouterGroup& r, std::shared_ptr<core::manager::Manager> mgr) {
  r.POST("/login", [mgr = std::move(mgr)](http::Context& c) {
    if (!LoginWithRefresh(c, *mgr)) Login(c);
  });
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
