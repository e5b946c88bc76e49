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

base::Status DecodeObject(std::string_view text, std::span<const Field> fields) {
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
