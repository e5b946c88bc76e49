#include "veltra/integrations/web/plugin.h"

#include <exception>
#include <string>
#include <utility>

#include "veltra/core/context/context.h"
#include "veltra/core/context/error_status.h"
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

void DefaultRefusal(platform::http::Context& c, const core::manager::TokenCheck& check) {
  const core::context::Refusal r = core::context::DefaultRefusal(check);
  c.Data(r.Status, "application/json; charset=utf-8", std::string(r.Body));
}

void AnswerError(platform::http::Context& c, const base::Error& e) {
  const core::context::ErrorStatus row = core::context::StatusOf(e.Code());
  if (e.Code() == base::ErrorCode::kUnavailable) {
    platform::log::PrintlnLimited("[store] " + e.Text());
  }
  platform::json::Member body[] = {
      {"error", row.Text.empty() ? std::string_view(e.Text()) : row.Text}};
  c.JSON(row.Status, body);
}

Plugin::Plugin(Passkey, std::shared_ptr<core::manager::Manager> manager, PluginOptions options)
    : manager_(std::move(manager)), options_(std::move(options)) {}

void Plugin::refuse(platform::http::Context& c, const core::manager::TokenCheck& check) const {
  // The cause (which may name the store's address) goes to standard error,
  // never to the client.
  if (check.State == core::manager::TokenCheck::Outcome::kStoreError && check.StoreError) {
    platform::log::PrintlnLimited("[store] " + check.StoreError->Text());
  }
  if (options_.OnRefused) {
    // A hook that throws gets the default answer: on the store's thread
    // nothing else would catch it.
    try {
      options_.OnRefused(c, check);
    } catch (const std::exception& e) {
      platform::log::PrintlnLimited(std::string("[auth] refusal hook failed: ") + e.what());
    }
  }
  // A hook that wrote nothing must not let a refused request go out as 200.
  if (!c.Written()) DefaultRefusal(c, check);
  c.Abort();
}

platform::http::Handler Plugin::AuthMiddleware() const {
  return [self = shared_from_this()](platform::http::Context& c) {
    auto bound = std::make_shared<Bound>(c, self->manager_);
    std::shared_ptr<core::context::VeltraContext> vc(bound, &bound->Veltra);
    std::string token = vc->GetTokenValue();
    core::manager::TokenCheck check = self->manager_->CheckToken(token);
    if (!check.Live()) return self->refuse(c, check);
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
        token, [self, recovery, done = c.Defer(), bound = std::move(bound), vc = std::move(vc),
                token](core::manager::TokenCheck check) mutable {
          platform::http::Context& rc = done.GetContext();
          if (!check.Live()) {
            self->refuse(rc, check);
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

std::shared_ptr<Plugin> NewPlugin(std::shared_ptr<core::manager::Manager> manager,
                                  PluginOptions options) {
  return std::make_shared<Plugin>(Plugin::Passkey(), std::move(manager), std::move(options));
}

}  // namespace veltra::integrations::web
