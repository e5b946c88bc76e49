/*
 * Each read calls the matching stored function, or returns an empty string when an optional one is
 * unset. The constructor insists on Header, so later code calls it untested. Cookies come from
 * their own function or else from the Cookie header, and what is written is checked and cleaned
 * through httptext before a writer gets it. Values stored by Set stay in a vector here and touch
 * none of the callbacks.
 */
#include "veltra/core/adapter/callback_request.h"

#include "veltra/base/error.h"
#include "veltra/platform/httptext/httptext.h"

namespace veltra::core::adapter {

CallbackRequest::CallbackRequest(RequestCallbacks callbacks) : callbacks_(std::move(callbacks)) {
  // Tests the member, since the parameter has already been moved from.
  if (!callbacks_.Header) throw base::Fault("CallbackRequest: RequestCallbacks::Header is unset");
}

const std::any* CallbackRequest::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    // Points into values_, so a later Set of a new key can move the vector's elements and leave
    // this pointer dangling.
    if (k == key) return &v;
  }
  return nullptr;
}

void CallbackRequest::Set(std::string_view key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(key), std::move(value));
}

std::string CallbackRequest::GetClientIP() const {
  return callbacks_.ClientIP ? callbacks_.ClientIP() : std::string();
}

std::string CallbackRequest::GetCookie(std::string_view name) const {
  if (name.empty()) return {};
  // The callback's answer is final: an empty one does not lead to a look in the header.
  if (callbacks_.Cookie) return callbacks_.Cookie(name);
  return CookieValue(callbacks_.Header("Cookie"), name);
}

std::string CallbackRequest::GetHeader(std::string_view name) const {
  return callbacks_.Header(name);
}

std::string CallbackRequest::GetMethod() const {
  return callbacks_.Method ? callbacks_.Method() : std::string();
}

std::string CallbackRequest::GetPath() const {
  return callbacks_.Path ? callbacks_.Path() : std::string();
}

std::string CallbackRequest::GetQuery(std::string_view name) const {
  return callbacks_.Query ? callbacks_.Query(name) : std::string();
}

void CallbackRequest::SetCookie(std::string_view name, std::string_view value, int64_t maxAge,
                                std::string_view path, std::string_view domain, bool secure,
                                bool httpOnly) {
  const std::string cookie = SetCookieHeader(name, value, maxAge, path, domain, secure, httpOnly);
  if (cookie.empty()) return;
  if (callbacks_.AddHeader) {
    callbacks_.AddHeader("Set-Cookie", cookie);
  } else if (callbacks_.SetHeader) {
    callbacks_.SetHeader("Set-Cookie", cookie);
  }
}

void CallbackRequest::SetHeader(std::string_view name, std::string_view value) {
  if (!callbacks_.SetHeader || !platform::httptext::IsToken(name)) return;
  std::string out(value);
  // Scrubbing works in place and cannot change the length, hence the copy: a CR LF pair ends up as
  // two spaces.
  platform::httptext::ScrubHeaderValue(out.data(), out.size());
  callbacks_.SetHeader(name, out);
}

std::string CookieValue(std::string_view header, std::string_view name) {
  std::string_view raw;
  if (name.empty() || !platform::httptext::FindCookie(header, name, raw)) return {};
  std::string value;
  value.reserve(raw.size());
  // Returns {} and not `value`, which may already hold text decoded before a bad escape.
  if (!platform::httptext::AppendUnescaped(raw, /*plusIsSpace=*/true, value)) return {};
  return value;
}

std::string SetCookieHeader(std::string_view name, std::string_view value, int64_t maxAge,
                            std::string_view path, std::string_view domain, bool secure,
                            bool httpOnly) {
  return platform::httptext::SetCookieHeader(name, value, maxAge, path, domain, secure, httpOnly);
}

}  // namespace veltra::core::adapter
