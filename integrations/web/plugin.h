// The authentication plug-in: a Manager and the middleware that guards a
// route group with it.
#ifndef VELTRA_INTEGRATIONS_WEB_PLUGIN_H_
#define VELTRA_INTEGRATIONS_WEB_PLUGIN_H_

#include <memory>
#include <string_view>

#include "veltra/core/manager/manager.h"
#include "veltra/platform/http/context.h"

namespace veltra::integrations::web {

// The per-request key under which the middleware stores the request's
// std::shared_ptr<core::context::VeltraContext> (see AuthMiddleware for how
// long it may be used).
inline constexpr std::string_view kContextKey = "veltra";

class Plugin : public std::enable_shared_from_this<Plugin> {
 public:
  // Use NewPlugin.
  struct Passkey {
    explicit Passkey() = default;
  };
  Plugin(Passkey, std::shared_ptr<core::manager::Manager> manager);

  // A new request handler bound to this plugin. For each request it finds
  // the request's token (core::context::VeltraContext::GetTokenValue) and
  // asks the Manager whether it is live (IsLogin):
  //   - not live (no token, never issued, expired, logged or kicked out):
  //     answers 401 {"code":401,"message":"未登录"} and aborts the chain, so
  //     no later handler runs;
  //   - live: stores the request's VeltraContext under kContextKey, runs the
  //     rest of the chain and returns when it has finished.
  // The stored VeltraContext shares ownership of everything it uses and may
  // be kept (or handed to other work) for as long as its holder likes. While
  // the chain runs it reads the live request, on the request's thread only.
  // When the chain ends (or unwinds) it is detached from the request, which
  // the engine then reuses for the next one on the connection; from then on
  // it answers, on any thread, from a copy of the request's token sources
  // (the header, cookie and query parameter named TokenName at that moment,
  // and "Authorization"), so it keeps checking the same token. Writes to the
  // request through it (Set, SetCookie, SetHeader) then do nothing.
  // The handler keeps the plugin alive.
  platform::http::Handler AuthMiddleware() const;

  const std::shared_ptr<core::manager::Manager>& GetManager() const { return manager; }

 private:
  std::shared_ptr<core::manager::Manager> manager;
};

// A new Plugin over `manager` (not null).
std::shared_ptr<Plugin> NewPlugin(std::shared_ptr<core::manager::Manager> manager);

}  // namespace veltra::integrations::web

#endif  // VELTRA_INTEGRATIONS_WEB_PLUGIN_H_
