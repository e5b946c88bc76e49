#include <memory>
#include <string>
#include <string_view>

#include "veltra/core/context/context.h"
#include "veltra/examples/web/common/routes.h"
#include "veltra/platform/json/json.h"
#include "veltra/platform/log/log.h"

namespace veltra::examples::web {
namespace {

namespace http = platform::http;
using platform::json::Member;

// How much of a token GET /api/tokens shows: enough to tell tokens apart,
// too little to use one.
constexpr size_t kShownTokenPrefix = 8;
// The most tokens GET /api/tokens lists when accounts have no bound.
constexpr size_t kMaxListedTokens = 1000;

void Error(http::Context& c, int status, std::string_view text) {
  Member body[] = {{"error", text}};
  c.JSON(status, body);
}

// The request's authentication context, stored by the middleware.
std::shared_ptr<core::context::VeltraContext> Auth(http::Context& c) {
  const std::any* stored = c.Get(integrations::web::kContextKey);
  if (stored == nullptr) return nullptr;
  const auto* ctx = std::any_cast<std::shared_ptr<core::context::VeltraContext>>(stored);
  return ctx ? *ctx : nullptr;
}

void PairAnswer(http::Context& c, const core::manager::TokenPair& pair) {
  Member body[] = {
      {"message", "登录成功"}, {"refresh_token", pair.RefreshToken}, {"token", pair.AccessToken}};
  c.JSON(200, body);
}

void Tokens(http::Context& c, core::manager::Manager& mgr) {
  const auto auth = Auth(c);
  base::Result<std::string> loginID =
      auth ? auth->GetLoginID() : base::Result<std::string>(base::Fail("not login"));
  if (!loginID) return Error(c, 401, "未登录");
  // An account holds at most the bound; were there more (a bound set lower
  // than before, or none at all), the answer still stays this size.
  const int64_t bound = mgr.GetConfig()->MaxTokensPerAccount;
  const size_t limit = bound > 0 ? static_cast<size_t>(bound) : kMaxListedTokens;
  base::Result<std::vector<core::manager::AccountToken>> tokens = mgr.GetTokens(*loginID, limit);
  if (!tokens) return Error(c, 500, tokens.error().Text());
  std::string body;
  platform::json::Writer w(body);
  w.BeginObject().Key("tokens").BeginArray();
  for (const core::manager::AccountToken& t : *tokens) {
    w.BeginObject()
        .Key("activeTime")
        .Int(t.Info.ActiveTime)
        .Key("createTime")
        .Int(t.Info.CreateTime)
        .Key("device")
        .String(t.Info.Device)
        .Key("token")
        .String(std::string_view(t.Token).substr(0, kShownTokenPrefix))
        .EndObject();
  }
  w.EndArray().EndObject();
  c.Data(200, "application/json; charset=utf-8", std::move(body));
}

void LogoutAll(http::Context& c, core::manager::Manager& mgr) {
  const auto auth = Auth(c);
  base::Result<std::string> loginID =
      auth ? auth->GetLoginID() : base::Result<std::string>(base::Fail("not login"));
  if (!loginID) return Error(c, 401, "未登录");
  base::Result<size_t> ended = mgr.LogoutAll(*loginID);
  if (!ended) return Error(c, 500, ended.error().Text());
  Member body[] = {{"ended", static_cast<int64_t>(*ended)}, {"message", "登出成功"}};
  c.JSON(200, body);
}

// A 401 tells the client to drop its refresh token (or, for a disabled
// account, to stop trying for now); a store that could not complete the
// refresh left the token usable, and the client retries with it.
void Refresh(http::Context& c, core::manager::Manager& mgr) {
  const std::string_view refreshToken = c.PostForm("refresh_token");
  if (refreshToken.empty()) return Error(c, 400, "refresh_token is required");
  base::Result<core::manager::TokenPair> pair = mgr.Refresh(refreshToken);
  if (!pair) {
    const base::Error& e = pair.error();
    switch (e.Code()) {
      case base::ErrorCode::kUnauthenticated:
      case base::ErrorCode::kReused:
      case base::ErrorCode::kDenied:
        return Error(c, 401, e.Text());
      case base::ErrorCode::kFull:
        return Error(c, 503, core::adapter::kStorageFull);
      case base::ErrorCode::kUnavailable:
        platform::log::PrintlnLimited(std::string("[store] ").append(e.Text()));
        return Error(c, 503, "storage unavailable");
      default:
        return Error(c, 500, e.Text());
    }
  }
  PairAnswer(c, *pair);
}

}  // namespace

bool LoginWithRefresh(http::Context& c, core::manager::Manager& mgr) {
  if (c.Query("refresh") != "1") return false;
  const std::string_view userID = c.PostForm("user_id");
  if (userID.empty()) {
    Error(c, 400, "user_id is required");
    return true;
  }
  base::Result<core::manager::TokenPair> pair = mgr.LoginWithRefresh(userID);
  if (!pair) {
    Error(c, 500, pair.error().Text());
    return true;
  }
  PairAnswer(c, *pair);
  return true;
}

void RegisterAccountRoutes(http::RouterGroup& r, const integrations::web::Plugin& plugin) {
  RegisterAccountRoutes(r, r, plugin);
}

void RegisterAccountRoutes(http::RouterGroup& refresh, http::RouterGroup& listing,
                           const integrations::web::Plugin& plugin) {
  std::shared_ptr<core::manager::Manager> mgr = plugin.GetManager();
  refresh.POST("/refresh", [mgr](http::Context& c) { Refresh(c, *mgr); });
  http::RouterGroup account = listing.Group("/api");
  account.Use(plugin.AuthMiddleware());
  account.GET("/tokens", [mgr](http::Context& c) { Tokens(c, *mgr); });
  account.POST("/logout-all", [mgr](http::Context& c) { LogoutAll(c, *mgr); });
}

}  // namespace veltra::examples::web
