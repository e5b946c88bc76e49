#include "veltra/integrations/web/context.h"

#include <utility>

namespace veltra::integrations::web {

const std::any* WebContext::Get(std::string_view key) const { return c.Get(key); }

std::string WebContext::GetClientIP() const { return c.ClientIP(); }

std::string WebContext::GetCookie(std::string_view name) const { return c.Cookie(name); }

std::string WebContext::GetHeader(std::string_view name) const {
  return std::string(c.Header(name));
}

std::string WebContext::GetMethod() const { return std::string(c.Method()); }

std::string WebContext::GetPath() const { return std::string(c.Path()); }

std::string WebContext::GetQuery(std::string_view name) const { return std::string(c.Query(name)); }

void WebContext::Set(std::string_view key, std::any value) { c.Set(key, std::move(value)); }

void WebContext::SetCookie(std::string_view name, std::string_view value, int64_t maxAge,
                           std::string_view path, std::string_view domain, bool secure,
                           bool httpOnly) {
  c.SetCookie(name, value, maxAge, path, domain, secure, httpOnly);
}

void WebContext::SetHeader(std::string_view name, std::string_view value) {
  c.SetHeader(name, value);
}

std::shared_ptr<core::adapter::RequestContext> NewWebContext(platform::http::Context& c) {
  return std::make_shared<WebContext>(c);
}

}  // namespace veltra::integrations::web
