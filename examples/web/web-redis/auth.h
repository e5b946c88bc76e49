// The forward-authentication route a gateway calls before it lets a request
// through (nginx's auth_request, Traefik's ForwardAuth, Envoy's ext_authz).
#ifndef VELTRA_EXAMPLES_WEB_WEB_REDIS_AUTH_H_
#define VELTRA_EXAMPLES_WEB_WEB_REDIS_AUTH_H_

#include "veltra/platform/http/engine.h"

namespace veltra::examples::web {

// GET /auth: finds the request's token as the authentication middleware does
// (core::context::VeltraContext::GetTokenValue: the header named TokenName,
// "Authorization" with or without "Bearer ", the cookie when the
// configuration reads cookies, the query parameter) and checks it as GET
// /check does, renewal included, without blocking an I/O thread:
//   -> 200 with "X-Veltra-Login-Id: <login id>" and "X-Veltra-Device:
//      <device>" for a live token
//   -> 401 when there is no token or it is not live
//   -> 503 when the store could not answer (the cause to standard error)
// Every answer has an empty body. The Manager is the facade's
// (tavutil::GetManager), fetched once per request.
void RegisterForwardAuth(platform::http::RouterGroup& r);

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_WEB_REDIS_AUTH_H_
