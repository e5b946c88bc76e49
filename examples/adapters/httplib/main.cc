// The core behind a cpp-httplib server: the whole adapter is View (a few
// callbacks over httplib's request and answer) and Guarded (the check of a
// guarded route).
//
//   httplib_adapter [port]    (0 or none: a free port; the port is printed)
//   POST /login?user_id=1000[&device=phone]   -> the token
//   GET  /api/user   (header "token: <token>", "Authorization: Bearer
//                     <token>", cookie or ?token=)  -> 200 with the login ID,
//                     401 {"code":401,"message":"未登录"} without a live token
//   POST /logout     (the token as above)       -> 200
#include <httplib.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "veltra/core/adapter/callback_request.h"
#include "veltra/core/config/config.h"
#include "veltra/core/context/context.h"
#include "veltra/core/manager/manager.h"
#include "veltra/storage/memory/memory.h"

using namespace veltra::core;

// The core's view of one httplib request and its answer.
adapter::CallbackRequest View(const httplib::Request& req, httplib::Response& res) {
  return adapter::CallbackRequest({
      .Header = [&req](std::string_view n) { return req.get_header_value(std::string(n)); },
      .Query = [&req](std::string_view n) { return req.get_param_value(std::string(n)); },
      .SetHeader =
          [&res](std::string_view n, std::string_view v) {
            res.headers.erase(std::string(n));
            res.set_header(std::string(n), std::string(v));
          },
      .AddHeader = [&res](std::string_view n,
                          std::string_view v) { res.set_header(std::string(n), std::string(v)); },
      .Method = [&req] { return req.method; },
      .Path = [&req] { return req.path; },
      .ClientIP = [&req] { return req.remote_addr; },
  });
}

// A route that runs `handler` only for a request with a live token, handing
// it the token's login ID; any other request gets the default refusal (401,
// or 503 when the store could not answer).
using GuardedHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const std::string& loginID)>;
httplib::Server::Handler Guarded(std::shared_ptr<manager::Manager> mgr, GuardedHandler handler) {
  return [mgr = std::move(mgr), handler = std::move(handler)](const httplib::Request& req,
                                                              httplib::Response& res) {
    adapter::CallbackRequest request = View(req, res);
    const manager::TokenCheck check = context::Guard(mgr, request);
    if (!check.Live()) {
      const context::Refusal refusal = context::DefaultRefusal(check);
      res.status = refusal.Status;
      res.set_content(std::string(refusal.Body), "application/json; charset=utf-8");
      return;
    }
    handler(req, res, check.LoginID);
  };
}

int main(int argc, char** argv) {
  auto cfg = config::DefaultConfig();
  cfg->TokenName = "token";
  cfg->IsReadCookie = true;
  auto mgr = manager::NewManager(veltra::storage::memory::NewStorage(), cfg);

  httplib::Server server;
  server.Post("/login", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("user_id");
    auto token =
        req.has_param("device") ? mgr->Login(id, req.get_param_value("device")) : mgr->Login(id);
    res.status = token ? 200 : 400;
    res.set_content(token ? *token : token.error().Text(), "text/plain");
  });
  server.Get("/api/user", Guarded(mgr, [](const httplib::Request&, httplib::Response& res,
                                          const std::string& loginID) {
               res.set_content(loginID, "text/plain");
             }));
  server.Post("/logout", [&](const httplib::Request& req, httplib::Response& res) {
    adapter::CallbackRequest request = View(req, res);
    mgr->LogoutByToken(context::VeltraContext(request, mgr).GetTokenValue()).IgnoreError();
    res.set_content("logged out", "text/plain");
  });

  const int wanted = argc > 1 ? std::stoi(argv[1]) : 0;
  const int port = wanted == 0 ? server.bind_to_any_port("127.0.0.1")
                               : (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
  if (port <= 0) {
    std::cerr << "cannot listen on port " << wanted << std::endl;
    return 1;
  }
  std::cout << "listening on port " << port << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}
