#include "veltra/integrations/web/context.h"

#include <utility>

#include "veltra/platform/http/decode.h"

namespace veltra::integrations::web {
std::string WebContext::find(const std::vector<std::pair<std::string, std::string>>& list,
                             std::string_view name, bool anyCase) {
  for (const auto& [k, v] : list) {
    if (anyCase ? platform::http::EqualsIgnoreCase(k, name) : k == name) return v;
  }
  return "";
}

const std::any* WebContext::Get(std::string_view key) const {
  if (detached_.load(std::memory_order_acquire) != nullptr) return nullptr;
  return c.Get(key);
}

std::string WebContext::GetClientIP() const {
  if (const Copy* d = detached_.load(std::memory_order_acquire)) return d->clientIP;
  return c.ClientIP();
}

std::string WebContext::GetCookie(std::string_view name) const {
  if (const Copy* d = detached_.load(std::memory_order_acquire))
    return find(d->cookies, name, false);
  return c.Cookie(name);
}

std::string WebContext::GetHeader(std::string_view name) const {
  if (const Copy* d = detached_.load(std::memory_order_acquire))
    return find(d->headers, name, true);
  return std::string(c.Header(name));
}

std::string WebContext::GetMethod() const {
  if (const Copy* d = detached_.load(std::memory_order_acquire)) return d->method;
  return std::string(c.Method());
}

std::string WebContext::GetPath() const {
  if (const Copy* d = detached_.load(std::memory_order_acquire)) return d->path;
  return std::string(c.Path());
}

std::string WebContext::GetQuery(std::string_view name) const {
  if (const Copy* d = detached_.load(std::memory_order_acquire)) return find(d->query, name, false);
  return std::string(c.Query(name));
}

void WebContext::Set(std::string_view key, std::any value) {
  if (detached_.load(std::memory_order_acquire) != nullptr) return;
  c.Set(key, std::move(value));
}

void WebContext::SetCookie(std::string_view name, std::string_view value, int64_t maxAge,
                           std::string_view path, std::string_view domain, bool secure,
                           bool httpOnly) {
  if (detached_.load(std::memory_order_acquire) != nullptr) return;
  c.SetCookie(name, value, maxAge, path, domain, secure, httpOnly);
}

void WebContext::SetHeader(std::string_view name, std::string_view value) {
  if (detached_.load(std::memory_order_acquire) != nullptr) return;
  c.SetHeader(name, value);
}

void WebContext::Detach(std::span<const std::string_view> names, bool keep) {
  static const Copy kNothing;
  if (!keep) {
    detached_.store(&kNothing, std::memory_order_release);
    return;
  }
  auto copy = std::make_unique<Copy>();
  {
    copy->method = c.Method();
    copy->path = c.Path();
    copy->clientIP = c.ClientIP();
    for (std::string_view name : names) {
      copy->headers.emplace_back(name, c.Header(name));
      copy->cookies.emplace_back(name, c.Cookie(name));
      copy->query.emplace_back(name, c.Query(name));
    }
  }
  copy_ = std::move(copy);
  detached_.store(copy_.get(), std::memory_order_release);
}

std::shared_ptr<core::adapter::RequestContext> NewWebContext(platform::http::Context& c) {
  return std::make_shared<WebContext>(c);
}

}  // namespace veltra::integrations::web
