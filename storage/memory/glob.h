// Glob matching of keys, byte by byte.
#ifndef VELTRA_STORAGE_MEMORY_GLOB_H_
#define VELTRA_STORAGE_MEMORY_GLOB_H_

#include <string_view>

namespace veltra::storage::memory {

// True when `text` matches `pattern` as a whole. In the pattern "*" matches
// any run of bytes (also none), "?" exactly one byte, "[...]" one byte of the
// class ("[^...]" one byte not in it; "a-z" is a range, its ends in either
// order; "\" takes the next byte literally), and "\" makes the next byte
// literal. Any other byte matches itself. A "[" without a closing "]" and a
// trailing "\" stand for themselves. Runs in O(|pattern| * |text|) at worst.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace veltra::storage::memory

#endif  // VELTRA_STORAGE_MEMORY_GLOB_H_
