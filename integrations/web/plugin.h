// The authentication plug-in: a Manager and the middleware that guards a
// route group with it.
#ifndef VELTRA_INTEGRATIONS_WEB_PLUGIN_H_
#define VELTRA_INTEGRATIONS_WEB_PLUGIN_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "veltra/core/manager/manager.h"
#include "veltra/platform/http/context.h"

namespace veltra::integrations::web {

// The per-request key under which the middleware stores the request's
// std::shared_ptr<core::context::VeltraContext> (see AuthMiddleware for how
// long it may be used).
inline constexpr std::string_view kContextKey = "veltra";

// The per-request key under which the middleware stores the `CheckedLogin`
// of a request it lets through, so that a handler needs no second read of
// the token's record.
inline constexpr std::string_view kCheckedKey = "veltra.checked";

// The token the middleware found live and its record's login id (empty when
// the record does not decode).
struct CheckedLogin {
  std::string Token;
  std::string LoginID;
};

// How the middleware answers a request it does not let through.
struct PluginOptions {
  // Writes the answer to a refused request in the application's own shape
  // or language (c.JSON, c.Data, headers). `check` says why: kStoreError
  // when the store could not answer, else kNotLogin. Unset: DefaultRefusal.
  // Whatever the hook does, the chain stops after it; a hook that writes no
  // answer gets DefaultRefusal's. The store's error has already gone to
  // standard error; it should not go to the client, as it may name the
  // store's address. Runs where the middleware runs (on the store's thread
  // for DeferringAuthMiddleware): it must not block.
  std::function<void(platform::http::Context& c, const core::manager::TokenCheck& check)> OnRefused;
};

// The default answer to a refused request: 401 {"code":401,"message":"未登录"},
// or 503 {"error":"storage unavailable"} ({"error":"storage full"} for a
// store out of room) when the store could not answer
// (core::context::DefaultRefusal).
void DefaultRefusal(platform::http::Context& c, const core::manager::TokenCheck& check);

// Answers an operation that failed with `e`: {"error": text} with the status
// of its kind's row in the error table (core/context/error_status.h), the
// text fixed or the error's own as the row says. The text of a store that
// could not be reached (which may name its address) goes to standard error
// instead, at most once a second for each distinct text.
void AnswerError(platform::http::Context& c, const base::Error& e);

class Plugin : public std::enable_shared_from_this<Plugin> {
 public:
  // Use NewPlugin.
  struct Passkey {
    explicit Passkey() = default;
  };
  Plugin(Passkey, std::shared_ptr<core::manager::Manager> manager, PluginOptions options);

  // A new request handler bound to this plugin. For each request it finds
  // the request's token (core::context::VeltraContext::GetTokenValue) and
  // asks the Manager whether it is live, in one read of its record
  // (CheckToken, which has IsLogin's effects):
  //   - not live (no token, never issued, expired, logged or kicked out):
  //     answers 401 {"code":401,"message":"未登录"} (or what
  //     PluginOptions::OnRefused writes) and aborts the chain, so no later
  //     handler runs;
  //   - the store could not answer (a network store that is down; never the
  //     in-memory store): answers 503 {"error":"storage unavailable"} (or
  //     what OnRefused writes) and aborts, since a 401 would tell the client
  //     its token is gone;
  //   - live: stores the request's VeltraContext under kContextKey and its
  //     CheckedLogin under kCheckedKey, runs the rest of the chain and
  //     returns when it has finished.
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

  // The same middleware for a store reached over the network, without
  // blocking: it defers the request (platform::http::Context::Defer) and
  // asks CheckTokenAsync; the answer, or the rest of the chain for a live
  // token, runs where the store answers (its own thread), under a recovery
  // of its own. So the handlers after it must not block: answer from what
  // the middleware stored, and leave store work to other routes.
  platform::http::Handler DeferringAuthMiddleware() const;

  const std::shared_ptr<core::manager::Manager>& GetManager() const { return manager_; }

 private:
  // Answers a refused request and stops the chain.
  void refuse(platform::http::Context& c, const core::manager::TokenCheck& check) const;

  std::shared_ptr<core::manager::Manager> manager_;
  PluginOptions options_;
};

// A new Plugin over `manager` (not null).
std::shared_ptr<Plugin> NewPlugin(std::shared_ptr<core::manager::Manager> manager,
                                  PluginOptions options = {});

}  // namespace veltra::integrations::web

#endif  // VELTRA_INTEGRATIONS_WEB_PLUGIN_H_
