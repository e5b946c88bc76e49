// The demo service's five routes, shared by every variant of the service
// (whatever store it runs on), so that all of them answer alike.
//
// Every answer is one compact JSON object (keys in ascending byte order,
// Content-Type "application/json; charset=utf-8"). The handlers reach the
// library through the web integration's facade (integrations/web/export.h,
// tavutil::GetManager where it has no function of its own), fetching the
// installed Manager once as each request is handled, so a Manager must be
// installed with SetManager before serving.
#ifndef VELTRA_EXAMPLES_WEB_COMMON_ROUTES_H_
#define VELTRA_EXAMPLES_WEB_COMMON_ROUTES_H_

#include <memory>

#include "veltra/core/manager/manager.h"
#include "veltra/examples/web/common/store_pool.h"
#include "veltra/integrations/web/plugin.h"
#include "veltra/platform/http/engine.h"

namespace veltra::examples::web {

// POST /login   form field "user_id" (urlencoded or multipart body; the
//               first value; never the query)
//               -> 200 {"message":"登录成功","token":…}
//               -> 400 {"error":"user_id is required"} when absent or empty
//               -> 400 {"error":"invalid login id: not valid UTF-8"}
//               -> 503 {"error":"storage full"} when the store has no room
//               -> 503 {"error":"storage unavailable"} when it cannot be
//                  reached (the cause goes to standard error, at most once
//                  a second per distinct cause)
//               -> 403 {"error":"account is disabled"} (web-redis)
//               -> 500 {"error":<the error's text>} when the login fails
//                  otherwise
//               Every failure is answered by its error's kind, from the one
//               table of core/context/error_status.h.
// POST /logout  header "token" only
//               -> 200 {"message":"登出成功"} (also for unknown tokens)
//               -> 400 {"error":"token is required"}
//               -> 503 or 500 as for /login when the store fails to delete
//                  the token (which may then still be live)
// GET  /check   header "token" only
//               -> 200 {"login_id":…,"message":"已登录"}
//               -> 400 {"error":"token is required"}
//               -> 401 {"error":"未登录"}
//               -> 503 {"error":"storage unavailable"} when the store could
//                  not answer (a network store; never the in-memory one)
void RegisterPublicRoutes(platform::http::RouterGroup& r);

// The same three routes, with POST /login?refresh=1 (the query parameter
// exactly "1") also answering a refresh token:
//   -> 200 {"message":"登录成功","refresh_token":…,"token":…}
// and otherwise the answers above. Without the parameter /login answers as
// above.
void RegisterPublicRoutesWithRefresh(platform::http::RouterGroup& r);

// For a /login request with ?refresh=1: logs in with a refresh token and
// answers; false (nothing answered) for any other request.
bool LoginWithRefresh(platform::http::Context& c);

// An account's tokens under the application's control (web-redis only):
// POST /refresh          form field "refresh_token"
//                        -> 200 {"message":"登录成功","refresh_token":…,"token":…}
//                        -> 400 {"error":"refresh_token is required"}
//                        -> 401 {"error":<why>} ("invalid refresh token",
//                           "refresh token reused"): drop the refresh token
//                        -> 403 {"error":"account is disabled"}: the refresh
//                           token stays usable once the account is allowed
//                           back
//                        -> 503 {"error":"storage full"} or {"error":"storage
//                           unavailable"}, 500 {"error":…} for another store
//                           failure: the refresh token presented stays
//                           usable; retry with it
// GET  /api/tokens       the caller's account's live tokens
//                        -> 200 {"tokens":[{"activeTime":…,"createTime":…,
//                           "device":…,"token":<its first 8 characters>},…]}
// POST /api/logout-all   ends every token of the caller's account
//                        -> 200 {"ended":<how many>,"message":"登出成功"}
// The two /api routes sit behind `plugin`'s middleware (its 401 otherwise)
// and answer a failure of the store as /login does (503 "storage
// unavailable" or "storage full", else 500 {"error":…}). GET /api/tokens
// lists at most Config::MaxTokensPerAccount tokens (1000 when accounts have
// no bound).
void RegisterAccountRoutes(platform::http::RouterGroup& r, const integrations::web::Plugin& plugin);
// The same with /refresh on `refresh` and the two /api routes on `listing`.
void RegisterAccountRoutes(platform::http::RouterGroup& refresh,
                           platform::http::RouterGroup& listing,
                           const integrations::web::Plugin& plugin);

// The group "/api" with `plugin`'s authentication middleware after the
// engine's own, then:
// GET  /api/user              -> 200 {"name":"User "+id,"user_id":id}, id the
//                                login ID behind the "token" header ("" when
//                                the token came from elsewhere)
// POST /api/kickout/:user_id  revokes the "default" device's token of the
//                                login ID in the (URL-decoded) path segment
//                             -> 200 {"message":"踢人成功"} (also when
//                                the account has no token)
//                             -> 503 or 500 as for /login when the store
//                                fails to read the mapping or to delete
// Requests without a live token get the middleware's 401
// {"code":401,"message":"未登录"}, and 503 {"error":"storage unavailable"}
// when the store could not answer.
void RegisterProtectedRoutes(platform::http::RouterGroup& r,
                             const integrations::web::Plugin& plugin);

// The five routes above with /login?refresh=1, and the account routes, with
// the same answers, for a store reached over the network, so that no I/O
// thread waits on it: GET /check and GET /api/user (its middleware:
// Plugin::DeferringAuthMiddleware) read the token's record without blocking
// and are answered where the store answers, and so is POST /login when the
// Manager can log in without blocking (Manager::CanLoginAsync; at most as
// many at once as `pool` admits, beyond that 503 {"error":"server busy"});
// every other route (middleware included), /login?refresh=1 too, runs on
// `pool`, but for GET /api/tokens and POST /api/logout-all, which read and
// end a whole account and run on `accountPool` so that they never hold up
// the other routes' threads. Both pools must outlive serving. With the token
// settings of the demo (the "token" header read first), /api/user never
// needs a second read: a request whose "token" header is not the token the
// middleware found has none, and its login ID is "".
void RegisterNetworkedRoutes(platform::http::RouterGroup& r,
                             const integrations::web::Plugin& plugin, StorePool& pool,
                             StorePool& accountPool);

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_COMMON_ROUTES_H_
