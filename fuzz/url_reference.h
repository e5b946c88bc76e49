// Small reference decoders for the fuzz targets of the HTTP engine: written
// straight from the rules the engine documents, as plainly as possible, so
// that the engine's faster code can be compared with them.
#ifndef VELTRA_FUZZ_URL_REFERENCE_H_
#define VELTRA_FUZZ_URL_REFERENCE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra::fuzz {

inline int RefHex(char c) {
  const std::string_view digits = "0123456789abcdef";
  const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  const size_t at = digits.find(lower);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// "%XX" becomes its byte and, when `plus_is_space`, '+' a space; nothing
// for a '%' without two hex digits after it.
inline std::optional<std::string> RefUnescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (s.size() - i < 3 || RefHex(s[i + 1]) < 0 || RefHex(s[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<char>(RefHex(s[i + 1]) * 16 + RefHex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits `s` at every `sep`; n separators give n + 1 pieces.
inline std::vector<std::string_view> RefSplit(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A query or urlencoded form: pairs at '&', empty ones skipped, the name
// before the first '=', the value after it (none: empty); a pair whose name
// or value does not decode is skipped.
inline Pairs RefParseQuery(std::string_view raw) {
  Pairs out;
  for (std::string_view pair : RefSplit(raw, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = RefUnescape(pair.substr(0, eq), true);
    auto value = RefUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// The first value of `name` in `pairs`.
inline std::optional<std::string> RefFirst(const Pairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return std::nullopt;
}

inline std::string_view RefTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The raw value of the first cookie `name` in one Cookie header: pairs at
// ';', spaces and tabs around a pair dropped, a pair needs '=' after a
// non-empty name (the name compared after trimming), one pair of double
// quotes around the value removed.
inline std::optional<std::string_view> RefFindCookie(std::string_view header,
                                                     std::string_view name) {
  for (std::string_view pair : RefSplit(header, ';')) {
    pair = RefTrim(pair);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (RefTrim(pair.substr(0, eq)) != name) continue;
    std::string_view v = pair.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

}  // namespace veltra::fuzz

#endif  // VELTRA_FUZZ_URL_REFERENCE_H_
