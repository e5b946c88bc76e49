/*
 * Answers a gateway's forward-authentication request in two steps: the handler takes the token out
 * of the request, then the manager's asynchronous check calls back with a verdict that becomes the
 * status and headers of the deferred response.
 */
#include "veltra/examples/web/web-redis/auth.h"

#include <memory>
#include <string>
#include <utility>

#include "veltra/core/context/context.h"
#include "veltra/integrations/web/context.h"
#include "veltra/platform/http/context.h"
#include "veltra/platform/log/log.h"
#include "veltra/tavutil/tavutil.h"

namespace veltra::examples::web {

void RegisterForwardAuth(platform::http::RouterGroup& r) {
  r.GET("/auth", [](platform::http::Context& c) {
    std::shared_ptr<core::manager::Manager> manager = tavutil::GetManager();
    std::string token;
    {
      integrations::web::WebContext web(c);
      const core::context::VeltraContext veltra(web, manager);
      token = veltra.GetTokenValue();
    }
    if (token.empty()) return c.Status(401);
    // The deferred response is owned by the callback; each branch there sets a status and falls
    // through to Complete(), so a new branch that returned early would skip that call.
    manager->CheckTokenAsync(token, [done = c.Defer()](core::manager::TokenCheck check) mutable {
      platform::http::Context& rc = done.GetContext();
      if (check.State == core::manager::TokenCheck::Outcome::kStoreError) {
        if (check.StoreError) {
          platform::log::PrintlnLimited("[store] " + check.StoreError->Text(),
                                        platform::log::Level::kWarn);
        }
        rc.Status(503);
      } else if (!check.Live()) {
        rc.Status(401);
      } else {
        rc.SetHeader("X-Veltra-Login-Id", check.LoginID);
        rc.SetHeader("X-Veltra-Device", check.Device);
        rc.Status(200);
      }
      std::move(done).Complete();
    });
  });
}

}  // namespace veltra::examples::web
