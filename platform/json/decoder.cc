// The decoder: records read from JSON text, and the check that a text is
// JSON, over nlohmann/json's SAX parser.

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "veltra/platform/json/json.h"

namespace veltra::platform::json {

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
    Error = e.what();
    return false;
  }

  std::string Error;
};

// Fills the named members of the top-level object without building a tree.
// Depth 1 is inside the top-level object; values of members that are not
// named (and everything nested in them) are skipped.
class DecodeSax {
 public:
  explicit DecodeSax(std::span<const Field> fields) : fields_(fields) {}

  bool null() {
    if (!scalar("null")) return false;
    current_ = nullptr;  // null leaves the target as it is
    return true;
  }
  bool boolean(bool) { return mismatch("a boolean"); }
  bool number_integer(json::number_integer_t v) {
    if (!scalar("an integer")) return false;
    if (current_ == nullptr) return true;
    if (auto* const* target = std::get_if<int64_t*>(&current_->Target)) {
      **target = v;
      current_ = nullptr;
      return true;
    }
    return mismatch("an integer");
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (!scalar("an integer")) return false;
    if (current_ == nullptr) return true;
    if (auto* const* target = std::get_if<int64_t*>(&current_->Target)) {
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail("member \"" + std::string(current_->Name) +
                    "\" is out of the 64-bit integer range: " + std::to_string(v));
      }
      **target = static_cast<int64_t>(v);
      current_ = nullptr;
      return true;
    }
    return mismatch("an integer");
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    if (!scalar("a number")) return false;
    if (current_ == nullptr) return true;
    if (std::holds_alternative<int64_t*>(current_->Target)) {
      return fail("member \"" + std::string(current_->Name) + "\" must be an integer, found " +
                  text);
    }
    return mismatch("a number");
  }
  bool string(json::string_t& v) {
    if (!scalar("a string")) return false;
    if (current_ == nullptr) return true;
    if (auto* const* target = std::get_if<std::string*>(&current_->Target)) {
      **target = std::move(v);
      current_ = nullptr;
      return true;
    }
    return mismatch("a string");
  }
  bool binary(json::binary_t&) { return mismatch("binary data"); }
  bool start_object(size_t) {
    if (depth_ > 0 && current_ != nullptr) return mismatch("an object");
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) current_ = find(k);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(size_t) {
    if (depth_ == 0) return fail("expected a json object, found an array");
    if (current_ != nullptr) return mismatch("an array");
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  std::string Error;

 private:
  // A scalar outside any object can only be a top-level value.
  bool scalar(const char* kind) {
    if (depth_ == 0) return fail(std::string("expected a json object, found ") + kind);
    return true;
  }

  // Called for a value that fills no target: fine unless a named member has
  // this value.
  bool mismatch(const char* kind) {
    if (depth_ == 0) return fail(std::string("expected a json object, found ") + kind);
    if (current_ == nullptr) return true;
    const char* want =
        std::holds_alternative<int64_t*>(current_->Target) ? "an integer" : "a string";
    return fail("member \"" + std::string(current_->Name) + "\" must be " + want + ", found " +
                kind);
  }

  bool fail(std::string text) {
    Error = std::move(text);
    return false;
  }

  const Field* find(std::string_view name) const {
    for (const Field& f : fields_) {
      if (f.Name == name) return &f;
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
      if (auto* const* s = std::get_if<std::string*>(&v.Target->Target)) {
        (*s)->assign(v.Text);
      } else {
        *std::get<int64_t*>(v.Target->Target) = v.Number;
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
      if (field != nullptr && !std::holds_alternative<std::string*>(field->Target)) return false;
    } else if (*p_ == 'n') {
      if (static_cast<size_t>(end_ - p_) < 4 || std::string_view(p_, 4) != "null") return false;
      p_ += 4;
      return true;  // null leaves the target as it is
    } else {
      if (!integer(v.Number)) return false;
      if (field != nullptr && !std::holds_alternative<int64_t*>(field->Target)) return false;
    }
    if (field == nullptr) return true;
    if (count_ == std::size(pending_)) return false;
    pending_[count_++] = v;
    return true;
  }

  const Field* find(std::string_view name) const {
    for (const Field& f : fields_) {
      if (f.Name == name) return &f;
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
    return base::Fail(base::ErrorCode::kInvalidArgument, std::move(sax.Error));
  }
  return base::Ok();
}

base::Status Validate(std::string_view text) {
  ValidateSax sax;
  if (!json::sax_parse(text.data(), text.data() + text.size(), &sax)) {
    return base::Fail(base::ErrorCode::kInvalidArgument, std::move(sax.Error));
  }
  return base::Ok();
}

}  // namespace veltra::platform::json
