// The demo service's five routes, shared by every variant of the service
// (whatever store it runs on), so that all of them answer alike.
//
// Every answer is one compact JSON object (keys in ascending byte order,
// Content-Type "application/json; charset=utf-8"). The handlers reach the
// library through the web integration's facade (integrations/web/export.h),
// so a Manager must be installed with SetManager before serving.
#ifndef VELTRA_EXAMPLES_WEB_COMMON_ROUTES_H_
#define VELTRA_EXAMPLES_WEB_COMMON_ROUTES_H_

#include "veltra/examples/web/common/store_pool.h"
#include "veltra/integrations/web/plugin.h"
#include "veltra/platform/http/engine.h"

namespace veltra::examples::web {

// POST /login   form field "user_id" (urlencoded or multipart body; the
//               first value; never the query)
//               -> 200 {"message":"登录成功","token":…}
//               -> 400 {"error":"user_id is required"} when absent or empty
//               -> 500 {"error":<the error's text>} when the login fails
// POST /logout  header "token" only
//               -> 200 {"message":"登出成功"} (also for unknown tokens)
//               -> 400 {"error":"token is required"}
// GET  /check   header "token" only
//               -> 200 {"login_id":…,"message":"已登录"}
//               -> 400 {"error":"token is required"}
//               -> 401 {"error":"未登录"}
//               -> 503 {"error":"storage unavailable"} when the store could
//                  not answer (a network store; never the in-memory one)
void RegisterPublicRoutes(platform::http::RouterGroup& r);

// The group "/api" with `plugin`'s authentication middleware after the
// engine's own, then:
// GET  /api/user              -> 200 {"name":"User "+id,"user_id":id}, id the
//                                login ID behind the "token" header ("" when
//                                the token came from elsewhere)
// POST /api/kickout/:user_id  revokes the "default" device's token of the
//                                login ID in the (URL-decoded) path segment
//                             -> 200 {"message":"踢人成功"}
//                             -> 500 {"error":<the error's text>}
// Requests without a live token get the middleware's 401
// {"code":401,"message":"未登录"}, and 503 {"error":"storage unavailable"}
// when the store could not answer.
void RegisterProtectedRoutes(platform::http::RouterGroup& r,
                             const integrations::web::Plugin& plugin);

// The five routes above, with the same answers, for a store reached over
// the network, so that no I/O thread waits on it: GET /check and GET
// /api/user (its middleware: Plugin::DeferringAuthMiddleware) read the
// token's record without blocking and are answered where the store answers;
// POST /login, POST /logout and POST /api/kickout/:user_id (middleware
// included) run on `pool`, which must outlive serving. With the token
// settings of the demo (the "token" header read first), /api/user never
// needs a second read: a request whose "token" header is not the token the
// middleware found has none, and its login ID is "".
void RegisterNetworkedRoutes(platform::http::RouterGroup& r,
                             const integrations::web::Plugin& plugin, StorePool& pool);

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_COMMON_ROUTES_H_
