/*
 * Serves the core's request calls from the engine's live request until Detach, and from a private
 * copy or a shared empty one afterwards. Every reader and setter loads detached_ first; a non-null
 * pointer means the engine's object must not be touched again. Detach fills the copy before it
 * publishes the pointer, which is what lets other threads read it without a lock.
 */
#include "veltra/integrations/web/context.h"

#include <utility>

#include "veltra/platform/http/decode.h"

namespace veltra::integrations::web {
// The first match wins and "" stands for no match, so a detached read reports absence just as a
// live one does. Only header lookups pass anyCase.
std::string WebContext::find(const std::vector<std::pair<std::string, std::string>>& list,
                             std::string_view name, bool anyCase) {
  for (const auto& [k, v] : list) {
    if (anyCase ? platform::http::EqualsIgnoreCase(k, name) : k == name) return v;
  }
  return "";
}

// Detach copies no stored values, so a key set earlier also reads as null afterwards.
const std::any* WebContext::Get(std::string_view key) const {
  if (detached_.load(std::memory_order_acquire) != nullptr) return nullptr;
  return c_.Get(key);
}

std::string WebContext::GetClientIP() const {
  if (const Copy* d = detached_.load(std::memory_order_acquire)) return d->ClientIp;
  return c_.ClientIP();
}

std::string WebContext::GetCookie(std::string_view name) const {
  if (const Copy* d = detached_.load(std::memory_order_acquire))
    return find(d->Cookies, name, false);
  return c_.Cookie(name);
}

std::string WebContext::GetHeader(std::string_view name) const {
  if (const Copy* d = detached_.load(std::memory_order_acquire))
    return find(d->Headers, name, true);
  return std::string(c_.Header(name));
}

std::string WebContext::GetMethod() const {
  if (const Copy* d = detached_.load(std::memory_order_acquire)) return d->Method;
  return std::string(c_.Method());
}

std::string WebContext::GetPath() const {
  if (const Copy* d = detached_.load(std::memory_order_acquire)) return d->Path;
  return std::string(c_.Path());
}

std::string WebContext::GetQuery(std::string_view name) const {
  if (const Copy* d = detached_.load(std::memory_order_acquire)) return find(d->Query, name, false);
  return std::string(c_.Query(name));
}

void WebContext::Set(std::string_view key, std::any value) {
  if (detached_.load(std::memory_order_acquire) != nullptr) return;
  c_.Set(key, std::move(value));
}

void WebContext::SetCookie(std::string_view name, std::string_view value, int64_t maxAge,
                           std::string_view path, std::string_view domain, bool secure,
                           bool httpOnly) {
  if (detached_.load(std::memory_order_acquire) != nullptr) return;
  c_.SetCookie(name, value, maxAge, path, domain, secure, httpOnly);
}

void WebContext::SetHeader(std::string_view name, std::string_view value) {
  if (detached_.load(std::memory_order_acquire) != nullptr) return;
  c_.SetHeader(name, value);
}

void WebContext::Detach(std::span<const std::string_view> names, bool keep) {
  // Static, so the pointer stays good for as long as any context holds it. Its strings and lists
  // are empty, so the getters need no separate case for "nothing kept".
  static const Copy kNothing;
  if (!keep) {
    detached_.store(&kNothing, std::memory_order_release);
    return;
  }
  auto copy = std::make_unique<Copy>();
  {
    copy->Method = c_.Method();
    copy->Path = c_.Path();
    copy->ClientIp = c_.ClientIP();
    // Each name is looked up in all three places: for "token" every list gets one entry, and one
    // the request lacks is stored as "".
    for (std::string_view name : names) {
      copy->Headers.emplace_back(name, c_.Header(name));
      copy->Cookies.emplace_back(name, c_.Cookie(name));
      copy->Query.emplace_back(name, c_.Query(name));
    }
  }
  copy_ = std::move(copy);
  // Published last: the release store pairs with the acquire loads, so a thread that sees the
  // pointer sees the filled strings. copy_ owns them, and a second call would free them under a
  // reader.
  detached_.store(copy_.get(), std::memory_order_release);
}

// Shared ownership covers the WebContext, not `c`; a holder that outlives the request needs Detach
// first.
std::shared_ptr<core::adapter::RequestContext> NewWebContext(platform::http::Context& c) {
  return std::make_shared<WebContext>(c);
}

}  // namespace veltra::integrations::web
