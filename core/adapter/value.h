// The opaque value a `Storage` holds.
//
// The core stores only text, so text is held directly (no boxing); any other
// kind of object is carried in a `std::any`. A store keeps the value it is
// handed and `Get` gives back an equal value.
#ifndef VELTRA_CORE_ADAPTER_VALUE_H_
#define VELTRA_CORE_ADAPTER_VALUE_H_

#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace veltra::core::adapter {

class Value {
 public:
  // No value at all.
  Value() = default;

  // A text value.
  Value(std::string text) : v_(std::move(text)) {}         // NOLINT: implicit by design
  Value(std::string_view text) : v_(std::string(text)) {}  // NOLINT
  Value(const char* text) : v_(std::string(text)) {}       // NOLINT

  // A value of another kind.
  static Value Other(std::any object) {
    Value v;
    if (object.has_value()) v.v_ = std::move(object);
    return v;
  }

  bool HasValue() const noexcept { return !std::holds_alternative<std::monostate>(v_); }
  bool IsText() const noexcept { return std::holds_alternative<std::string>(v_); }

  // The text, or nullptr when the value is not text.
  const std::string* Text() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* Text() noexcept { return std::get_if<std::string>(&v_); }

  // The object of another kind, or nullptr when the value is text or empty.
  const std::any* Other() const noexcept { return std::get_if<std::any>(&v_); }
  std::any* Other() noexcept { return std::get_if<std::any>(&v_); }

  // A readable name of the value's kind: "string", "none", or the C++ type
  // name of the object (for fault and error texts).
  std::string KindName() const;

 private:
  std::variant<std::monostate, std::string, std::any> v_;
};

}  // namespace veltra::core::adapter

#endif  // VELTRA_CORE_ADAPTER_VALUE_H_
