#include "veltra/integrations/web/plugin.h"

#include <utility>

#include "veltra/core/context/context.h"
#include "veltra/core/errors.h"
#include "veltra/integrations/web/context.h"
#include "veltra/platform/http/middleware.h"
#include "veltra/platform/json/json.h"
#include "veltra/platform/log/log.h"

namespace veltra::integrations::web {
namespace {

// The request's WebContext and the VeltraContext over it, made in one
// allocation; the VeltraContext handed out shares ownership of both.
struct Bound {
  Bound(platform::http::Context& c, std::shared_ptr<core::manager::Manager> manager)
      : Web(c), Veltra(Web, std::move(manager)) {}
  WebContext Web;
  core::context::VeltraContext Veltra;
};

// Answers a request the check did not let through: 503 when the store
// could not answer, else 401; the chain stops.
void Refuse(platform::http::Context& c, const core::manager::TokenCheck& check) {
  if (check.State == core::manager::TokenCheck::Outcome::kStoreError) {
    // The cause (which may name the store's address) goes to standard
    // error, never to the client.
    if (check.StoreError) platform::log::PrintlnLimited("[store] " + check.StoreError->Text());
    c.JSON(503, {{"error", "storage unavailable"}});
  } else {
    platform::json::Member body[] = {{"code", int64_t{core::CodeNotLogin}}, {"message", "未登录"}};
    c.JSON(401, body);
  }
  c.Abort();
}

// Detaches the request's contexts when the chain ends (or unwinds), so that a
// VeltraContext kept past the request keeps answering for it.
class DetachAtEnd {
 public:
  DetachAtEnd(std::shared_ptr<Bound> bound) : bound_(std::move(bound)) {}
  ~DetachAtEnd() {
    const std::string tokenName = bound_->Veltra.GetManager()->GetConfig()->TokenName;
    const std::string_view names[] = {tokenName, "Authorization"};
    // Held here and in the request's store only: nobody else can read it.
    bound_->Web.Detach(names, bound_.use_count() > 2);
  }
  DetachAtEnd(const DetachAtEnd&) = delete;
  DetachAtEnd& operator=(const DetachAtEnd&) = delete;

 private:
  std::shared_ptr<Bound> bound_;
};

}  // namespace

Plugin::Plugin(Passkey, std::shared_ptr<core::manager::Manager> manager)
    : manager_(std::move(manager)) {}

platform::http::Handler Plugin::AuthMiddleware() const {
  return [self = shared_from_this()](platform::http::Context& c) {
    auto bound = std::make_shared<Bound>(c, self->manager_);
    std::shared_ptr<core::context::VeltraContext> vc(bound, &bound->Veltra);
    std::string token = vc->GetTokenValue();
    core::manager::TokenCheck check = self->manager_->CheckToken(token);
    if (!check.Live()) return Refuse(c, check);
    DetachAtEnd detach(std::move(bound));
    c.Set(kContextKey, std::move(vc));
    c.Set(kCheckedKey, CheckedLogin{std::move(token), std::move(check.LoginID)});
    c.Next();
  };
}

platform::http::Handler Plugin::DeferringAuthMiddleware() const {
  return [self = shared_from_this(),
          recovery = platform::http::Recovery()](platform::http::Context& c) {
    auto bound = std::make_shared<Bound>(c, self->manager_);
    std::shared_ptr<core::context::VeltraContext> vc(bound, &bound->Veltra);
    const std::string token = vc->GetTokenValue();
    self->manager_->CheckTokenAsync(
        token, [recovery, done = c.Defer(), bound = std::move(bound), vc = std::move(vc),
                token](core::manager::TokenCheck check) mutable {
          platform::http::Context& rc = done.GetContext();
          if (!check.Live()) {
            Refuse(rc, check);
          } else {
            // The stored context is detached when the rest of the chain ends.
            DetachAtEnd detach(std::move(bound));
            rc.Set(kContextKey, std::move(vc));
            rc.Set(kCheckedKey, CheckedLogin{token, std::move(check.LoginID)});
            recovery(rc);  // the rest of the chain, exceptions caught
          }
          std::move(done).Complete();
        });
  };
}

std::shared_ptr<Plugin> NewPlugin(std::shared_ptr<core::manager::Manager> manager) {
  return std::make_shared<Plugin>(Plugin::Passkey(), std::move(manager));
}

}  // namespace veltra::integrations::web
