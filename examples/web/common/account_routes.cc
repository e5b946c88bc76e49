#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "veltra/core/context/context.h"
#include "veltra/examples/web/common/routes.h"
#include "veltra/integrations/web/plugin.h"
#include "veltra/platform/json/json.h"
#include "veltra/platform/log/log.h"
#include "veltra/tavutil/tavutil.h"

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

// The account of a request the middleware let through: the login id it read
// with the token's record (a second read could fail where the first did
// not, and a failed read is no "not logged in"). Empty when the record does
// not decode.
std::string_view AccountOf(http::Context& c) {
  const std::any* stored = c.Get(integrations::web::kCheckedKey);
  if (stored == nullptr) return {};
  const auto* checked = std::any_cast<integrations::web::CheckedLogin>(stored);
  return checked ? std::string_view(checked->LoginID) : std::string_view();
}

void PairAnswer(http::Context& c, const core::manager::TokenPair& pair) {
  Member body[] = {
      {"message", "登录成功"}, {"refresh_token", pair.RefreshToken}, {"token", pair.AccessToken}};
  c.JSON(200, body);
}

void Tokens(http::Context& c) {
  const std::string_view loginID = AccountOf(c);
  if (loginID.empty()) return Error(c, 401, "未登录");
  // An account holds at most the bound; were there more (a bound set lower
  // than before, or none at all), the answer still stays this size.
  const std::shared_ptr<core::manager::Manager> mgr = tavutil::GetManager();
  const int64_t bound = mgr->GetConfig()->MaxTokensPerAccount;
  const size_t limit = bound > 0 ? static_cast<size_t>(bound) : kMaxListedTokens;
  base::Result<std::vector<core::manager::AccountToken>> tokens = mgr->GetTokens(loginID, limit);
  if (!tokens) return integrations::web::AnswerError(c, tokens.error());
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

void LogoutAll(http::Context& c) {
  const std::string_view loginID = AccountOf(c);
  if (loginID.empty()) return Error(c, 401, "未登录");
  base::Result<size_t> ended = tavutil::GetManager()->LogoutAll(loginID);
  if (!ended) return integrations::web::AnswerError(c, ended.error());
  Member body[] = {{"ended", static_cast<int64_t>(*ended)}, {"message", "登出成功"}};
  c.JSON(200, body);
}

// A 401 tells the client to drop its refresh token (or, for a disabled
// account, to stop trying for now); a store that could not complete the
// refresh left the token usable, and the client retries with it.
void Refresh(http::Context& c) {
  const std::string_view refreshToken = c.PostForm("refresh_token");
  if (refreshToken.empty()) return Error(c, 400, "refresh_token is required");
  base::Result<core::manager::TokenPair> pair = tavutil::GetManager()->Refresh(refreshToken);
  // A refresh token the client should drop gets 401; one that stays usable
  // (a disabled account: 403; a store that could not answer: 503) never
  // does.
  if (!pair) return integrations::web::AnswerError(c, pair.error());
  PairAnswer(c, *pair);
}

}  // namespace

bool LoginWithRefresh(http::Context& c) {
  if (c.Query("refresh") != "1") return false;
  const std::string_view userID = c.PostForm("user_id");
  if (userID.empty()) {
    Error(c, 400, "user_id is required");
    return true;
  }
  base::Result<core::manager::TokenPair> pair = tavutil::GetManager()->LoginWithRefresh(userID);
  if (!pair) {
    integrations::web::AnswerError(c, pair.error());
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
  refresh.POST("/refresh", Refresh);
  http::RouterGroup account = listing.Group("/api");
  account.Use(plugin.AuthMiddleware());
  account.GET("/tokens", Tokens);
  account.POST("/logout-all", LogoutAll);
}

}  // namespace veltra::examples::web
