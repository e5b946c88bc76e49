#include "veltra/core/utils/utils.h"

#include <cstdint>
#include <unordered_set>

#include "veltra/platform/crypto/crypto.h"

namespace veltra::core::utils {
namespace {

// The length in bytes of the white-space character that `s` begins with, or
// 0 when it begins with anything else. Every White_Space character outside
// ASCII is matched by its exact (shortest, hence only valid) UTF-8 form, so a
// byte sequence that is not valid UTF-8 never matches.
size_t WhiteSpaceAt(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  const uint8_t c1 = b(1), c2 = b(2);
  switch (c) {
    case 0xE1:  // U+1680
      return c1 == 0x9A && c2 == 0x80 ? 3 : 0;
    case 0xE2:
      if (c1 == 0x80) {
        // U+2000-200A, U+2028, U+2029, U+202F
        return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
      }
      return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:                                  // U+3000
      return c1 == 0x80 && c2 == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

}  // namespace

std::string RandomString(int length) {
  return RandomStringFrom(*platform::random::SystemSource(), length);
}

std::string RandomStringFrom(platform::random::Source& source, int length) {
  if (length <= 0) return {};
  const size_t n = static_cast<size_t>(length);
  std::vector<uint8_t> bytes(n);
  if (!source.Fill(bytes)) return {};
  // The first n characters of the base64url encoding of the n bytes (the
  // encoding is longer than n, and its fill characters lie beyond them).
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  platform::crypto::AppendBase64UrlRaw(out, bytes);
  out.resize(n);
  return out;
}

bool IsEmpty(std::string_view s) {
  while (!s.empty()) {
    const size_t n = WhiteSpaceAt(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool IsNotEmpty(std::string_view s) { return !IsEmpty(s); }

std::string DefaultString(std::string_view s, std::string_view defaultValue) {
  return std::string(IsEmpty(s) ? defaultValue : s);
}

bool ContainsString(std::span<const std::string> list, std::string_view item) {
  for (const std::string& e : list) {
    if (e == item) return true;
  }
  return false;
}

std::vector<std::string> RemoveString(std::span<const std::string> list, std::string_view item) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& e : list) {
    if (e != item) out.push_back(e);
  }
  return out;
}

namespace {

void AppendUnique(std::span<const std::string> list, std::unordered_set<std::string_view>& seen,
                  std::vector<std::string>& out) {
  for (const std::string& e : list) {
    if (seen.insert(e).second) out.push_back(e);
  }
}

}  // namespace

std::vector<std::string> UniqueStrings(std::span<const std::string> list) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  AppendUnique(list, seen, out);
  return out;
}

std::vector<std::string> MergeStrings(std::initializer_list<std::span<const std::string>> lists) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (std::span<const std::string> list : lists) AppendUnique(list, seen, out);
  return out;
}

bool MatchPattern(std::string_view pattern, std::string_view str) {
  if (pattern == "*") return true;
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == str;
  if (pattern.find('*', star + 1) != std::string_view::npos) return false;
  return str.starts_with(pattern.substr(0, star)) && str.ends_with(pattern.substr(star + 1));
}

}  // namespace veltra::core::utils
