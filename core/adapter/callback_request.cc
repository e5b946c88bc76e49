#include "veltra/core/adapter/callback_request.h"

#include <algorithm>

#include "veltra/base/decimal.h"
#include "veltra/base/error.h"

namespace veltra::core::adapter {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `in` decoded as a query component into `out`; false on a malformed escape.
bool Unescape(std::string_view in, std::string& out) {
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i] == '+' ? ' ' : in[i]);
    }
  }
  return true;
}

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
}

// A cookie attribute without the bytes that would end it or the header.
void AppendAttribute(std::string& out, std::string_view v) {
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ';') continue;
    out.push_back(c);
  }
}

// A header value as it may go out: CR, LF and NUL become spaces.
std::string HeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace

CallbackRequest::CallbackRequest(RequestCallbacks callbacks) : callbacks_(std::move(callbacks)) {
  if (!callbacks_.Header) throw base::Fault("CallbackRequest: RequestCallbacks::Header is unset");
}

const std::any* CallbackRequest::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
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
  if (!callbacks_.SetHeader || !IsToken(name)) return;
  callbacks_.SetHeader(name, HeaderValue(value));
}

std::string CookieValue(std::string_view header, std::string_view name) {
  if (name.empty()) return {};
  while (!header.empty()) {
    const size_t semi = header.find(';');
    const std::string_view pair = Trim(header.substr(0, semi));
    header.remove_prefix(semi == std::string_view::npos ? header.size() : semi + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0 || Trim(pair.substr(0, eq)) != name) continue;
    std::string_view raw = pair.substr(eq + 1);
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
    }
    std::string value;
    if (!Unescape(raw, value)) return {};
    return value;
  }
  return {};
}

std::string SetCookieHeader(std::string_view name, std::string_view value, int64_t maxAge,
                            std::string_view path, std::string_view domain, bool secure,
                            bool httpOnly) {
  if (!IsToken(name)) return {};
  std::string cookie(name);
  cookie.push_back('=');
  AppendEscaped(cookie, value);
  if (!path.empty()) {
    cookie.append("; Path=");
    AppendAttribute(cookie, path);
  }
  if (!domain.empty()) {
    cookie.append("; Domain=");
    AppendAttribute(cookie, domain);
  }
  if (maxAge != 0) {
    cookie.append("; Max-Age=");
    base::AppendDecimal(cookie, int64_t{maxAge > 0 ? maxAge : 0});
  }
  if (httpOnly) cookie.append("; HttpOnly");
  if (secure) cookie.append("; Secure");
  return cookie;
}

}  // namespace veltra::core::adapter
