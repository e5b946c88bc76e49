#include "veltra/platform/httptext/httptext.h"

#include "veltra/base/decimal.h"

namespace veltra::platform::httptext {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool AppendUnescaped(std::string_view in, bool plusIsSpace, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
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

bool FindCookie(std::string_view header, std::string_view name, std::string_view& value) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = Trim(header.substr(0, semi));
    header.remove_prefix(semi == std::string_view::npos ? header.size() : semi + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (Trim(pair.substr(0, eq)) != name) continue;
    std::string_view v = pair.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    value = v;
    return true;
  }
  return false;
}

void AppendCookieAttribute(std::string& out, std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ';') continue;
    out.push_back(c);
  }
}

std::string SetCookieHeader(std::string_view name, std::string_view value, int64_t maxAge,
                            std::string_view path, std::string_view domain, bool secure,
                            bool httpOnly) {
  if (!IsToken(name)) return {};
  std::string cookie(name);
  cookie.push_back('=');
  AppendQueryEscaped(cookie, value);
  if (!path.empty()) {
    cookie.append("; Path=");
    AppendCookieAttribute(cookie, path);
  }
  if (!domain.empty()) {
    cookie.append("; Domain=");
    AppendCookieAttribute(cookie, domain);
  }
  if (maxAge != 0) {
    cookie.append("; Max-Age=");
    base::AppendDecimal(cookie, int64_t{maxAge > 0 ? maxAge : 0});
  }
  if (httpOnly) cookie.append("; HttpOnly");
  if (secure) cookie.append("; Secure");
  return cookie;
}

void ScrubHeaderValue(char* value, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (value[i] == '\r' || value[i] == '\n' || value[i] == '\0') value[i] = ' ';
  }
}

}  // namespace veltra::platform::httptext
