// A login ID of any kind the facade accepts, turned into the text the
// Manager keys accounts by.
//
// Accepted, implicitly:
//   - text: std::string, std::string_view, const char* (and char*): the text
//     itself, unchanged, also when empty; a null pointer is the empty value;
//   - every integer type (int, long, unsigned short, int64_t, size_t, ...)
//     except bool and the character types: its decimal form, with "-" for
//     negative values and no leading zeros ("0", "-42",
//     "-9223372036854775808", "18446744073709551615");
//   - the empty value, `LoginID()`: the empty text.
// Anything else - floating point, bool, char and the other character types,
// other pointers, enums, records, even ones convertible to text - does not
// compile, so that a value can never silently become the empty account.
#ifndef VELTRA_TAVUTIL_LOGIN_ID_H_
#define VELTRA_TAVUTIL_LOGIN_ID_H_

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace veltra::tavutil {

// Integer types other than bool and the character types.
template <typename T>
concept IntegerID =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
    !std::same_as<T, signed char> && !std::same_as<T, unsigned char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

class LoginID {
 public:
  enum class Kind { kNone, kText, kSigned, kUnsigned };

  // The empty value.
  LoginID() = default;

  // Text.
  LoginID(std::string text) : kind_(Kind::kText), text_(std::move(text)) {}  // NOLINT
  LoginID(std::string_view text) : kind_(Kind::kText), text_(text) {}        // NOLINT
  LoginID(const char* text) {                                                // NOLINT
    if (text != nullptr) {
      kind_ = Kind::kText;
      text_ = text;
    }
  }
  LoginID(char* text) : LoginID(static_cast<const char*>(text)) {}  // NOLINT

  // Integers, in decimal.
  template <IntegerID T>
  LoginID(T value) {  // NOLINT
    char buf[24];
    std::to_chars_result r;
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
    } else {
      kind_ = Kind::kUnsigned;
      r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(value));
    }
    text_.assign(buf, r.ptr);
  }

  // Everything else is refused at compile time.
  template <typename T>
  LoginID(T) = delete;
  LoginID(std::nullptr_t) = delete;

  // Which kind of value this was made from.
  Kind GetKind() const noexcept { return kind_; }

  // The text form: the text itself, the decimal form of an integer, or ""
  // for the empty value.
  const std::string& Text() const noexcept { return text_; }

 private:
  Kind kind_ = Kind::kNone;
  std::string text_;
};

}  // namespace veltra::tavutil

#endif  // VELTRA_TAVUTIL_LOGIN_ID_H_
