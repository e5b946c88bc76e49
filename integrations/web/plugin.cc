#include "veltra/integrations/web/plugin.h"

#include <utility>

#include "veltra/core/context/context.h"
#include "veltra/core/errors.h"
#include "veltra/integrations/web/context.h"
#include "veltra/platform/json/json.h"

namespace veltra::integrations::web {
namespace {

// The request's WebContext and the VeltraContext over it, made in one
// allocation; the VeltraContext handed out shares ownership of both.
struct Bound {
  Bound(platform::http::Context& c, std::shared_ptr<core::manager::Manager> manager)
      : web(c), veltra(web, std::move(manager)) {}
  WebContext web;
  core::context::VeltraContext veltra;
};

// Detaches the request's contexts when the chain ends (or unwinds), so that a
// VeltraContext kept past the request keeps answering for it.
class DetachAtEnd {
 public:
  DetachAtEnd(std::shared_ptr<Bound> bound) : bound_(std::move(bound)) {}
  ~DetachAtEnd() {
    const std::string tokenName = bound_->veltra.GetManager()->GetConfig()->TokenName;
    const std::string_view names[] = {tokenName, "Authorization"};
    // Held here and in the request's store only: nobody else can read it.
    bound_->web.Detach(names, bound_.use_count() > 2);
  }
  DetachAtEnd(const DetachAtEnd&) = delete;
  DetachAtEnd& operator=(const DetachAtEnd&) = delete;

 private:
  std::shared_ptr<Bound> bound_;
};

}  // namespace

Plugin::Plugin(Passkey, std::shared_ptr<core::manager::Manager> manager)
    : manager(std::move(manager)) {}

platform::http::Handler Plugin::AuthMiddleware() const {
  return [self = shared_from_this()](platform::http::Context& c) {
    auto bound = std::make_shared<Bound>(c, self->manager);
    std::shared_ptr<core::context::VeltraContext> vc(bound, &bound->veltra);
    if (!vc->IsLogin()) {
      platform::json::Member body[] = {{"code", int64_t{core::CodeNotLogin}},
                                       {"message", "未登录"}};
      c.JSON(401, body);
      c.Abort();
      return;
    }
    DetachAtEnd detach(std::move(bound));
    c.Set(kContextKey, std::move(vc));
    c.Next();
  };
}

std::shared_ptr<Plugin> NewPlugin(std::shared_ptr<core::manager::Manager> manager) {
  return std::make_shared<Plugin>(Plugin::Passkey(), std::move(manager));
}

}  // namespace veltra::integrations::web
