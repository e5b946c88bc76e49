#include "veltra/platform/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "veltra/base/decimal.h"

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

void Writer::Separate() {
  if (need_comma_) out_.push_back(',');
}

Writer& Writer::BeginObject() {
  if (need_comma_) {
    out_.append(",{", 2);
  } else {
    out_.push_back('{');
  }
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (!AppendPlainString(out_, need_comma_ ? ',' : 0, key, ':')) {
    Separate();
    AppendString(out_, key);
    out_.push_back(':');
  }
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  if (!AppendPlainString(out_, need_comma_ ? ',' : 0, s, 0)) {
    Separate();
    AppendString(out_, s);
  }
  need_comma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t v) {
  AppendDecimalAfter(out_, need_comma_ ? ',' : 0, v);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  AppendDecimalAfter(out_, need_comma_ ? ',' : 0, v);
  need_comma_ = true;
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
  Separate();
  AppendFloating(out_, v, 1e-6, 1e21);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Float(float v) {
  Separate();
  AppendFloating(out_, v, 1e-6f, 1e21f);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_.append("null");
  need_comma_ = true;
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

namespace {

using nlohmann::json;

// Records the parser's message for malformed text; accepts every value.
class ValidateSax {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

  std::string error;
};

// Fills the named members of the top-level object without building a tree.
// Depth 1 is inside the top-level object; values of members that are not
// named (and everything nested in them) are skipped.
class DecodeSax {
 public:
  explicit DecodeSax(std::span<const Field> fields) : fields_(fields) {}

  bool null() {
    if (!Scalar("null")) return false;
    current_ = nullptr;  // null leaves the target as it is
    return true;
  }
  bool boolean(bool) { return Mismatch("a boolean"); }
  bool number_integer(json::number_integer_t v) {
    if (!Scalar("an integer")) return false;
    if (current_ == nullptr) return true;
    if (auto* const* target = std::get_if<int64_t*>(&current_->target)) {
      **target = v;
      current_ = nullptr;
      return true;
    }
    return Mismatch("an integer");
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (!Scalar("an integer")) return false;
    if (current_ == nullptr) return true;
    if (auto* const* target = std::get_if<int64_t*>(&current_->target)) {
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail("member \"" + std::string(current_->name) +
                    "\" is out of the 64-bit integer range: " + std::to_string(v));
      }
      **target = static_cast<int64_t>(v);
      current_ = nullptr;
      return true;
    }
    return Mismatch("an integer");
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    if (!Scalar("a number")) return false;
    if (current_ == nullptr) return true;
    if (std::holds_alternative<int64_t*>(current_->target)) {
      return Fail("member \"" + std::string(current_->name) + "\" must be an integer, found " +
                  text);
    }
    return Mismatch("a number");
  }
  bool string(json::string_t& v) {
    if (!Scalar("a string")) return false;
    if (current_ == nullptr) return true;
    if (auto* const* target = std::get_if<std::string*>(&current_->target)) {
      **target = std::move(v);
      current_ = nullptr;
      return true;
    }
    return Mismatch("a string");
  }
  bool binary(json::binary_t&) { return Mismatch("binary data"); }
  bool start_object(size_t) {
    if (depth_ > 0 && current_ != nullptr) return Mismatch("an object");
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) current_ = Find(k);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(size_t) {
    if (depth_ == 0) return Fail("expected a json object, found an array");
    if (current_ != nullptr) return Mismatch("an array");
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    return Fail(e.what());
  }

  std::string error;

 private:
  // A scalar outside any object can only be a top-level value.
  bool Scalar(const char* kind) {
    if (depth_ == 0) return Fail(std::string("expected a json object, found ") + kind);
    return true;
  }

  // Called for a value that fills no target: fine unless a named member has
  // this value.
  bool Mismatch(const char* kind) {
    if (depth_ == 0) return Fail(std::string("expected a json object, found ") + kind);
    if (current_ == nullptr) return true;
    const char* want =
        std::holds_alternative<int64_t*>(current_->target) ? "an integer" : "a string";
    return Fail("member \"" + std::string(current_->name) + "\" must be " + want + ", found " +
                kind);
  }

  bool Fail(std::string text) {
    error = std::move(text);
    return false;
  }

  const Field* Find(std::string_view name) const {
    for (const Field& f : fields_) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }

  std::span<const Field> fields_;
  size_t depth_ = 0;
  const Field* current_ = nullptr;  // the named member whose value comes next
};

}  // namespace

namespace {

// The flat objects this library writes (token records, claims) decoded in
// one pass without the general parser: an object of compact members whose
// keys and strings hold only printable ASCII without escapes and whose
// values are such strings, integers of at most 18 digits or null. Answers
// false, having changed no target, for any other text, which the general
// parser then decodes; for the texts it takes, the targets end as the
// general parser leaves them.
class FlatDecoder {
 public:
  FlatDecoder(std::string_view text, std::span<const Field> fields)
      : p_(text.data()), end_(text.data() + text.size()), fields_(fields) {}

  bool Decode() {
    if (!take('{')) return false;
    if (!take('}')) {
      do {
        if (!member()) return false;
      } while (take(','));
      if (!take('}')) return false;
    }
    if (p_ != end_) return false;
    for (size_t i = 0; i < count_; ++i) {
      const Pending& v = pending_[i];
      if (auto* const* s = std::get_if<std::string*>(&v.Target->target)) {
        (*s)->assign(v.Text);
      } else {
        *std::get<int64_t*>(v.Target->target) = v.Number;
      }
    }
    return true;
  }

 private:
  struct Pending {
    const Field* Target;
    std::string_view Text;
    int64_t Number;
  };

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool plainString(std::string_view& out) {
    if (!take('"')) return false;
    const char* begin = p_;
    for (; p_ != end_ && *p_ != '"'; ++p_) {
      const auto b = static_cast<unsigned char>(*p_);
      if (b < 0x20 || b >= 0x7f || b == '\\') return false;
    }
    if (p_ == end_) return false;
    out = std::string_view(begin, static_cast<size_t>(p_ - begin));
    ++p_;
    return true;
  }

  bool integer(int64_t& out) {
    const bool negative = take('-');
    const char* begin = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const size_t digits = static_cast<size_t>(p_ - begin);
    // No leading zero, no "-0", nothing of a fraction or exponent after it.
    if (digits == 0 || digits > 18 || (*begin == '0' && (digits > 1 || negative))) return false;
    int64_t v = 0;
    for (const char* d = begin; d != p_; ++d) v = v * 10 + (*d - '0');
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = negative ? -v : v;
    return true;
  }

  bool member() {
    std::string_view key;
    if (!plainString(key) || !take(':') || p_ == end_) return false;
    const Field* field = find(key);
    Pending v{field, {}, 0};
    if (*p_ == '"') {
      if (!plainString(v.Text)) return false;
      if (field != nullptr && !std::holds_alternative<std::string*>(field->target)) return false;
    } else if (*p_ == 'n') {
      if (static_cast<size_t>(end_ - p_) < 4 || std::string_view(p_, 4) != "null") return false;
      p_ += 4;
      return true;  // null leaves the target as it is
    } else {
      if (!integer(v.Number)) return false;
      if (field != nullptr && !std::holds_alternative<int64_t*>(field->target)) return false;
    }
    if (field == nullptr) return true;
    if (count_ == std::size(pending_)) return false;
    pending_[count_++] = v;
    return true;
  }

  const Field* find(std::string_view name) const {
    for (const Field& f : fields_) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }

  const char* p_;
  const char* const end_;
  std::span<const Field> fields_;
  Pending pending_[16];
  size_t count_ = 0;
};

}  // namespace

base::Status DecodeObject(std::string_view text, std::span<const Field> fields) {
  if (FlatDecoder(text, fields).Decode()) return base::Ok();
  DecodeSax sax(fields);
  if (!json::sax_parse(text.data(), text.data() + text.size(), &sax)) {
    return base::Fail(std::move(sax.error));
  }
  return base::Ok();
}

base::Status Validate(std::string_view text) {
  ValidateSax sax;
  if (!json::sax_parse(text.data(), text.data() + text.size(), &sax)) {
    return base::Fail(std::move(sax.error));
  }
  return base::Ok();
}

}  // namespace veltra::platform::json
