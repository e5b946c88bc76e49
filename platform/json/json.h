// The one JSON form the system writes, and decoding of flat records.
//
// Writing is compact (no white space, no trailing line break). Strings are
// written as UTF-8 with the escapes JSON requires (\" \\ \b \f \n \r \t,
// other control bytes as \u00xx), and also <, >, & as \u003c, \u003e, \u0026
// and U+2028, U+2029 as \u2028, \u2029. Each byte that is not part of a valid
// UTF-8 sequence (overlong forms and encoded surrogates included) is written
// as U+FFFD. Integers are decimal.
#ifndef VELTRA_PLATFORM_JSON_JSON_H_
#define VELTRA_PLATFORM_JSON_JSON_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "veltra/base/error.h"

namespace veltra::platform::json {

// Appends `s` as a quoted JSON string to `out`.
void AppendString(std::string& out, std::string_view s);

// Whether `s` is well-formed UTF-8: true exactly when AppendString would
// write no U+FFFD in place of a byte of it.
bool IsValidUTF8(std::string_view s);

// A streaming writer of compact JSON into a caller's buffer. Commas between
// members and elements are placed automatically; the caller gives members
// in the order they are to appear.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // A finite number in its shortest form that reads back as `v`: plain
  // decimal ("1.5", "100", "-0") for magnitudes from 1e-6 up to 1e21, and
  // exponent form ("1e+21", "1e-7") outside. `Float` does the same for a
  // single-precision value. A NaN or an infinity has no JSON form: the
  // caller must not pass one (see IsFinite).
  Writer& Double(double v);
  Writer& Float(float v);
  Writer& Bool(bool v);
  Writer& Null();

 private:
  void separate();

  std::string& out_;
  bool needComma_ = false;
};

// Whether `v` has a JSON form (is neither NaN nor an infinity).
bool IsFinite(double v);

// A member value of a flat object: text or integer.
using Scalar = std::variant<std::string_view, int64_t>;
using Member = std::pair<std::string_view, Scalar>;

// Encodes a flat object with its members in ascending byte order of their
// keys, whatever order they are given in (`members` is sorted in place).
std::string EncodeSortedObject(std::span<Member> members);

// The same, appended to `out` (so a caller can reuse its buffer).
void AppendSortedObject(std::string& out, std::span<Member> members);

// One field to fill when decoding a flat object: a JSON string member goes
// into a std::string, a JSON integer member into an int64_t.
struct Field {
  std::string_view Name;
  std::variant<std::string*, int64_t*> Target;
};

// Decodes `text`, which must be one JSON object, filling the targets of the
// members named in `fields`. Members not named are ignored (whatever their
// value); named members that are absent leave their targets unchanged; a
// named member of null leaves its target unchanged. Fails with the decoder's
// message for malformed JSON, a value that is not an object, or a named
// member of the wrong kind (a fraction or out-of-range number for an integer
// target included).
base::Status DecodeObject(std::string_view text, std::span<const Field> fields);

// For tests and fuzzing: decodes any JSON text into nothing, answering
// whether it is valid JSON; the error carries the decoder's message. Nothing
// in the library calls it.
base::Status Validate(std::string_view text);

}  // namespace veltra::platform::json

#endif  // VELTRA_PLATFORM_JSON_JSON_H_
