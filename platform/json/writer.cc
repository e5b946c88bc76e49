// The writer: JSON text as this system writes it (compact, escaped, keys of
// a map in byte order).

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "veltra/base/decimal.h"
#include "veltra/platform/json/json.h"

namespace veltra::platform::json {

namespace {

// kPlain[b] is true for an ASCII byte that is copied into a string as it is.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

inline bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence of two or more bytes that
// starts at p[0] (a byte >= 0x80), or 0 when there is none: overlong forms,
// encoded surrogates, code points above U+10FFFF, truncated sequences and
// stray continuation bytes are all rejected.
inline size_t MultiByteLength(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return (n >= 2 && IsCont(p[1])) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlongs
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return (p[1] >= lo && p[1] <= hi && IsCont(p[2])) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlongs
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // not above U+10FFFF
    return (p[1] >= lo && p[1] <= hi && IsCont(p[2]) && IsCont(p[3])) ? 4 : 0;
  }
  return 0;  // 80-C1 and F5-FF never start a sequence
}

// U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
inline bool IsLineSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

void AppendEscapedAscii(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(esc, sizeof esc);
      return;
    }
  }
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  while (n > 0) {
    if (*p < 0x80) {
      ++p;
      --n;
      continue;
    }
    const size_t len = MultiByteLength(p, n);
    if (len == 0) return false;
    p += len;
    n -= len;
  }
  return true;
}

namespace {

// The length of the prefix of `s` that is written as it is.
size_t PlainPrefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size() && kPlain[p[i]]) ++i;
  return i;
}

// Appends `before` (unless it is 0), `s` quoted and `after` (unless 0) in one
// step, when every byte of `s` is written as it is; otherwise appends nothing
// and answers false.
bool AppendPlainString(std::string& out, char before, std::string_view s, char after) {
  if (PlainPrefix(s) != s.size()) return false;
  const size_t old = out.size();
  const size_t n = s.size() + 2 + (before != 0) + (after != 0);
  out.resize_and_overwrite(old + n, [&](char* d, size_t) {
    d += old;
    if (before != 0) *d++ = before;
    *d++ = '"';
    if (!s.empty()) std::memcpy(d, s.data(), s.size());
    d += s.size();
    *d++ = '"';
    if (after != 0) *d = after;
    return old + n;  // (not the size argument, which can be the capacity)
  });
  return true;
}

// Appends `before` (unless it is 0) and `v` in decimal in one step.
template <typename Int>
void AppendDecimalAfter(std::string& out, char before, Int v) {
  char buf[24];
  char* p = buf;
  if (before != 0) *p++ = before;
  auto [end, ec] = std::to_chars(p, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  if (AppendPlainString(out, 0, s, 0)) return;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet appended
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (kPlain[b]) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const size_t len = MultiByteLength(p + i, n - i);
      if (len != 0 && !(len == 3 && IsLineSeparator(p + i))) {
        i += len;  // valid UTF-8 stays in the run
        continue;
      }
      out.append(s.data() + run, i - run);
      if (len == 3) {
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(kReplacement);
        i += 1;
      }
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (b) {
      case '<':
        out.append("\\u003c");
        break;
      case '>':
        out.append("\\u003e");
        break;
      case '&':
        out.append("\\u0026");
        break;
      default:
        AppendEscapedAscii(out, b);
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void Writer::separate() {
  if (needComma_) out_.push_back(',');
}

Writer& Writer::BeginObject() {
  if (needComma_) {
    out_.append(",{", 2);
  } else {
    out_.push_back('{');
  }
  needComma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (!AppendPlainString(out_, needComma_ ? ',' : 0, key, ':')) {
    separate();
    AppendString(out_, key);
    out_.push_back(':');
  }
  needComma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  if (!AppendPlainString(out_, needComma_ ? ',' : 0, s, 0)) {
    separate();
    AppendString(out_, s);
  }
  needComma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t v) {
  AppendDecimalAfter(out_, needComma_ ? ',' : 0, v);
  needComma_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  AppendDecimalAfter(out_, needComma_ ? ',' : 0, v);
  needComma_ = true;
  return *this;
}

namespace {

template <typename Floating>
void AppendFloating(std::string& out, Floating v, Floating low, Floating high) {
  char buf[64];
  const Floating magnitude = v < 0 ? -v : v;
  const bool exponent = magnitude != 0 && (magnitude < low || magnitude >= high);
  const auto result =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(result.ptr - buf);
  // One exponent digit where one will do: "1e-07" becomes "1e-7".
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

bool IsFinite(double v) { return std::isfinite(v); }

Writer& Writer::Double(double v) {
  separate();
  AppendFloating(out_, v, 1e-6, 1e21);
  needComma_ = true;
  return *this;
}

Writer& Writer::Float(float v) {
  separate();
  AppendFloating(out_, v, 1e-6f, 1e21f);
  needComma_ = true;
  return *this;
}

Writer& Writer::Bool(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  needComma_ = true;
  return *this;
}

Writer& Writer::Null() {
  separate();
  out_.append("null");
  needComma_ = true;
  return *this;
}

std::string EncodeSortedObject(std::span<Member> members) {
  std::string out;
  AppendSortedObject(out, members);
  return out;
}

void AppendSortedObject(std::string& out, std::span<Member> members) {
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.first < b.first; });
  size_t estimate = 2;
  for (const Member& m : members) {
    estimate += m.first.size() + 4;
    if (const auto* s = std::get_if<std::string_view>(&m.second)) {
      estimate += s->size() + 2;
    } else {
      estimate += 20;
    }
  }
  out.reserve(out.size() + estimate);
  Writer w(out);
  w.BeginObject();
  for (const Member& m : members) {
    w.Key(m.first);
    if (const auto* s = std::get_if<std::string_view>(&m.second)) {
      w.String(*s);
    } else {
      w.Int(std::get<int64_t>(m.second));
    }
  }
  w.EndObject();
}

}  // namespace veltra::platform::json
