// Glob matching of keys, byte by byte, with the rules the Redis server
// applies to SCAN MATCH and KEYS, so that a pattern selects the same keys in
// every store.
#ifndef VELTRA_CORE_ADAPTER_GLOB_H_
#define VELTRA_CORE_ADAPTER_GLOB_H_

#include <string_view>

namespace veltra::core::adapter {

// True when `text` matches `pattern` as a whole. In the pattern:
//   "*"      matches any run of bytes, also none;
//   "?"      matches exactly one byte;
//   "[...]"  matches one byte of the class, "[^...]" one byte not in it.
//            Inside, "x-y" is the range of bytes from x to y (its ends in
//            either order), and "\" takes the next byte literally; an
//            escaped byte is never the start of a range, and the byte after
//            "-" is the end of the range as it is, also "\" or "]". So
//            "[a-]" holds the range "]".."a" and is not closed. A class with
//            no closing "]" runs to the end of the pattern; "[]" matches
//            nothing;
//   "\"      makes the next byte literal; a trailing "\" stands for itself.
// Any other byte matches itself. Bytes compare as unsigned values (0-255)
// and there is no case folding. Runs in O(|pattern| * |text|) at worst.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace veltra::core::adapter

#endif  // VELTRA_CORE_ADAPTER_GLOB_H_
