// Decimal text of integers, appended to a caller's buffer: the one spelling
// of a number in tokens, JSON answers, HTTP headers and log lines.
#ifndef VELTRA_BASE_DECIMAL_H_
#define VELTRA_BASE_DECIMAL_H_

#include <charconv>
#include <concepts>
#include <string>

namespace veltra::base {

// Appends `v` in decimal ("-7", "0", "18446744073709551615"): no sign for
// non-negative values, no leading zeros.
template <std::integral Int>
requires(!std::same_as<Int, bool>) void AppendDecimal(std::string& out, Int v) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, result.ptr);
}

}  // namespace veltra::base

#endif  // VELTRA_BASE_DECIMAL_H_
