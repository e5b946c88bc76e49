// One request bound to one Manager: finds the request's token and asks the
// Manager about it.
#ifndef VELTRA_CORE_CONTEXT_CONTEXT_H_
#define VELTRA_CORE_CONTEXT_CONTEXT_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "veltra/base/error.h"
#include "veltra/core/adapter/request_context.h"
#include "veltra/core/manager/manager.h"

namespace veltra::core::context {

class VeltraContext {
 public:
  // Binds `ctx` to `manager`. The first form shares the request context; the
  // second refers to one that the caller keeps alive while this context is
  // used. `manager` must not be null.
  VeltraContext(std::shared_ptr<adapter::RequestContext> ctx,
                std::shared_ptr<manager::Manager> manager);
  VeltraContext(adapter::RequestContext& ctx, std::shared_ptr<manager::Manager> manager);

  VeltraContext(const VeltraContext&) = delete;
  VeltraContext& operator=(const VeltraContext&) = delete;

  // The request's token, empty when none is found. Reads the Manager's
  // configuration afresh on every call; the first non-empty step wins:
  //   1. if IsReadHeader: the header named TokenName; then the header
  //      "Authorization" - when it is non-empty the lookup ends with it:
  //      longer than 7 bytes and beginning with exactly "Bearer " (case
  //      matters) gives the rest after those 7 bytes, anything else the
  //      whole value;
  //   2. if IsReadCookie: the cookie named TokenName;
  //   3. whatever the flags say: the query parameter named TokenName.
  // The request body is never examined.
  std::string GetTokenValue() const;

  // Manager::CheckLogin of the request's token: success when it is live,
  // otherwise "not login" (also when no token is found). Carries the check's
  // side effects (an idle token may end; a live one may start a renewal).
  base::Status CheckLogin() const;

  // Manager::IsLogin of the request's token.
  bool IsLogin() const;

  // Manager::CheckToken of the request's token: whether it is live, its
  // login id, or that the store could not answer. No token is kNotLogin
  // without touching the store.
  manager::TokenCheck CheckToken() const;

  // Manager::GetLoginID of the request's token.
  base::Result<std::string> GetLoginID() const;

  // Whether the request's account holds `permission` (or the role `role`).
  // False unless the Manager has an AccessProvider installed and the request
  // carries a live token; then true when some permission (role) the provider
  // grants the account matches the asked one as utils::MatchPattern(granted,
  // asked) does, so a grant of "*" covers everything, "user.*" covers
  // "user.read" and "*.read" covers "order.read".
  bool HasPermission(std::string_view permission) const;
  bool HasRole(std::string_view role) const;

  // The request and the Manager this context binds.
  adapter::RequestContext& Request() const { return *ctx_; }
  const std::shared_ptr<manager::Manager>& GetManager() const { return manager_; }

 private:
  std::shared_ptr<adapter::RequestContext> owner_;  // null when not shared
  adapter::RequestContext* ctx_;
  std::shared_ptr<manager::Manager> manager_;
};

// The check that guards a route, for a request of any framework: finds the
// request's token (VeltraContext::GetTokenValue) and asks
// Manager::CheckToken, in one read of its record. Let the request through
// when the answer is Live(); otherwise answer it, DefaultRefusal's answer
// being the one the web middleware gives.
manager::TokenCheck Guard(const std::shared_ptr<manager::Manager>& manager,
                          adapter::RequestContext& request);

// Guard without blocking, for a framework on an event loop: the token is read
// from `request` before the call returns (so the request need not outlive
// it), and `done` gets Manager::CheckTokenAsync's answer: on the store's
// thread for a store that answers asynchronously, else before the call
// returns. `done` must not block.
void GuardAsync(const std::shared_ptr<manager::Manager>& manager, adapter::RequestContext& request,
                std::move_only_function<void(manager::TokenCheck)> done);

// An answer to a request that a guard refused.
struct Refusal {
  int Status = 401;
  // JSON text, for Content-Type "application/json; charset=utf-8".
  std::string_view Body;
};

// The web middleware's answer to a refused request: when the store could not
// answer, the row of its error's kind in the error table
// (core/context/error_status.h): 503 {"error":"storage full"} for kFull,
// else 503 {"error":"storage unavailable"} (a 401 would tell the client its
// token is gone); otherwise 401 {"code":401,"message":"未登录"}. The store's
// error text is never in it.
Refusal DefaultRefusal(const manager::TokenCheck& check);

// A new VeltraContext over `ctx` and `mgr`.
std::shared_ptr<VeltraContext> NewContext(std::shared_ptr<adapter::RequestContext> ctx,
                                          std::shared_ptr<manager::Manager> mgr);
// The same over a request context that the caller keeps alive while the
// result is used.
std::shared_ptr<VeltraContext> NewContext(adapter::RequestContext& ctx,
                                          std::shared_ptr<manager::Manager> mgr);

}  // namespace veltra::core::context

#endif  // VELTRA_CORE_CONTEXT_CONTEXT_H_
