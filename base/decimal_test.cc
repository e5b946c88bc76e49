/*
 * Checks that AppendDecimal extends the caller's string instead of replacing it, and that it
 * spells the ends of the 64-bit ranges exactly.
 */
#include "veltra/base/decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace veltra::base {
namespace {

TEST(AppendDecimal, AppendsToWhatIsThere) {
  std::string out = "x=";
  AppendDecimal(out, int64_t{-7});
  EXPECT_EQ(out, "x=-7");
}

TEST(AppendDecimal, Extremes) {
  std::string out;
  // This value has no positive counterpart in int64_t, so a conversion that negated it first would
  // overflow.
  AppendDecimal(out, std::numeric_limits<int64_t>::min());
  out.push_back(' ');
  AppendDecimal(out, int64_t{0});
  out.push_back(' ');
  AppendDecimal(out, std::numeric_limits<int64_t>::max());
  out.push_back(' ');
  AppendDecimal(out, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 0 9223372036854775807 18446744073709551615");
}

}  // namespace
}  // namespace veltra::base
