// Small helpers on text and on lists of text, offered to applications.
//
// Texts are byte strings holding UTF-8 and are compared byte for byte: every
// comparison is case-sensitive and none normalises. No helper changes a list
// it is given; those that answer with a list return a new one.
#ifndef VELTRA_CORE_UTILS_UTILS_H_
#define VELTRA_CORE_UTILS_UTILS_H_

#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/platform/random/random.h"

namespace veltra::core::utils {

// `length` characters drawn from A-Z, a-z, 0-9, "-" and "_", each carrying
// six random bits: `length` bytes from the system's secure random source,
// base64url-encoded, cut to `length` characters (never holding "="). Gives
// the empty text when the source fails and for a `length` of zero or less.
std::string RandomString(int length);

// RandomString drawing from `source` instead of the system's source.
std::string RandomStringFrom(platform::random::Source& source, int length);

// True when `s` is empty or holds nothing but white space: the characters
// with the Unicode White_Space property (U+0009-000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not valid UTF-8 are not white space.
bool IsEmpty(std::string_view s);

// !IsEmpty(s).
bool IsNotEmpty(std::string_view s);

// `defaultValue` when IsEmpty(s) (even if the default is blank itself),
// otherwise `s` as it is, not trimmed.
std::string DefaultString(std::string_view s, std::string_view defaultValue);

// True when some element of `list` equals `item`.
bool ContainsString(std::span<const std::string> list, std::string_view item);

// The elements of `list` not equal to `item`, in their order; every
// occurrence of `item` is dropped.
std::vector<std::string> RemoveString(std::span<const std::string> list, std::string_view item);

// The first occurrence of each distinct text of `list`, in the order of
// first occurrence.
std::vector<std::string> UniqueStrings(std::span<const std::string> list);

// The lists joined end to end in argument order, then UniqueStrings of that.
// No lists, or only empty ones, give an empty list.
//   MergeStrings({a, b, c});   MergeStrings(a, b, c);   MergeStrings();
std::vector<std::string> MergeStrings(std::initializer_list<std::span<const std::string>> lists);

template <typename... Lists>
requires(std::convertible_to<const Lists&, std::span<const std::string>>&&...)
    std::vector<std::string> MergeStrings(const Lists&... lists) {
  return MergeStrings(
      std::initializer_list<std::span<const std::string>>{std::span<const std::string>(lists)...});
}

// Whether `str` matches `pattern`, in which "*" is the only special
// character (it has no escape):
//   - "*" matches every text, the empty one included;
//   - a pattern without "*" matches only the text equal to it;
//   - a pattern with two or more "*" matches nothing;
//   - otherwise `str` must begin with the part before the "*" and end with
//     the part after it, both tested independently, so the two may overlap
//     ("ab*ba" matches "aba", "a*a" matches "a").
bool MatchPattern(std::string_view pattern, std::string_view str);

}  // namespace veltra::core::utils

#endif  // VELTRA_CORE_UTILS_UTILS_H_
