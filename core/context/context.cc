#include "veltra/core/context/context.h"

#include <utility>
#include <vector>

#include "veltra/core/context/error_status.h"
#include "veltra/core/utils/utils.h"

namespace veltra::core::context {
namespace {

constexpr std::string_view kBearer = "Bearer ";

// The grant is the pattern and goes first; swapped, a "*" in the asked text would act as a
// wildcard. An empty list grants nothing.
bool AnyMatches(const std::vector<std::string>& granted, std::string_view asked) {
  for (const std::string& g : granted) {
    if (utils::MatchPattern(g, asked)) return true;
  }
  return false;
}

}  // namespace

// ctx_ is taken from owner_, since ctx is already moved from by then; this needs owner_ declared
// before ctx_.
VeltraContext::VeltraContext(std::shared_ptr<adapter::RequestContext> ctx,
                             std::shared_ptr<manager::Manager> manager)
    : owner_(std::move(ctx)), ctx_(owner_.get()), manager_(std::move(manager)) {}

VeltraContext::VeltraContext(adapter::RequestContext& ctx,
                             std::shared_ptr<manager::Manager> manager)
    : ctx_(&ctx), manager_(std::move(manager)) {}

std::string VeltraContext::GetTokenValue() const {
  const config::Config& cfg = *manager_->GetConfig();
  if (cfg.IsReadHeader) {
    if (std::string token = ctx_->GetHeader(cfg.TokenName); !token.empty()) return token;
    if (std::string auth = ctx_->GetHeader("Authorization"); !auth.empty()) {
      // The strict comparison leaves a bare "Bearer " whole: its 7 bytes are not more than 7.
      if (auth.size() > kBearer.size() && auth.starts_with(kBearer)) auth.erase(0, kBearer.size());
      return auth;
    }
  }
  if (cfg.IsReadCookie) {
    if (std::string token = ctx_->GetCookie(cfg.TokenName); !token.empty()) return token;
  }
  return ctx_->GetQuery(cfg.TokenName);
}

base::Status VeltraContext::CheckLogin() const { return manager_->CheckLogin(GetTokenValue()); }

bool VeltraContext::IsLogin() const { return manager_->IsLogin(GetTokenValue()); }

manager::TokenCheck VeltraContext::CheckToken() const {
  return manager_->CheckToken(GetTokenValue());
}

manager::TokenCheck Guard(const std::shared_ptr<manager::Manager>& manager,
                          adapter::RequestContext& request) {
  return VeltraContext(request, manager).CheckToken();
}

void GuardAsync(const std::shared_ptr<manager::Manager>& manager, adapter::RequestContext& request,
                std::move_only_function<void(manager::TokenCheck)> done) {
  const std::string token = VeltraContext(request, manager).GetTokenValue();
  manager->CheckTokenAsync(token, std::move(done));
}

Refusal DefaultRefusal(const manager::TokenCheck& check) {
  if (check.State == manager::TokenCheck::Outcome::kStoreError) {
    // The store could not answer: its kind's row, read as "unavailable"
    // when that row would show the store's own text.
    const base::ErrorCode code =
        check.StoreError ? check.StoreError->Code() : base::ErrorCode::kUnavailable;
    ErrorStatus row = StatusOf(code);
    if (row.Body.empty()) row = StatusOf(base::ErrorCode::kUnavailable);
    return {row.Status, row.Body};
  }
  return {401, R"({"code":401,"message":"未登录"})"};
}

base::Result<std::string> VeltraContext::GetLoginID() const {
  return manager_->GetLoginID(GetTokenValue());
}

bool VeltraContext::HasPermission(std::string_view permission) const {
  const std::shared_ptr<manager::AccessProvider> provider = manager_->GetAccessProvider();
  if (provider == nullptr) return false;
  const base::Result<std::string> id = GetLoginID();
  // Testing id first keeps the provider from being asked about a request without a login.
  return id && AnyMatches(provider->GetPermissions(*id), permission);
}

bool VeltraContext::HasRole(std::string_view role) const {
  const std::shared_ptr<manager::AccessProvider> provider = manager_->GetAccessProvider();
  if (provider == nullptr) return false;
  const base::Result<std::string> id = GetLoginID();
  return id && AnyMatches(provider->GetRoles(*id), role);
}

std::shared_ptr<VeltraContext> NewContext(std::shared_ptr<adapter::RequestContext> ctx,
                                          std::shared_ptr<manager::Manager> mgr) {
  return std::make_shared<VeltraContext>(std::move(ctx), std::move(mgr));
}

std::shared_ptr<VeltraContext> NewContext(adapter::RequestContext& ctx,
                                          std::shared_ptr<manager::Manager> mgr) {
  return std::make_shared<VeltraContext>(ctx, std::move(mgr));
}

}  // namespace veltra::core::context
