// Glob matching with the rules Redis applies to SCAN MATCH and KEYS: "*"
// matches any run of bytes, "?" one byte, "[...]" one byte of a class
// ("[^...]" negated, "a-z" ranges), and "\" takes the next byte literally.
// Bytes are compared as they are; there is no case folding.
#ifndef VELTRA_STORAGE_REDIS_GLOB_H_
#define VELTRA_STORAGE_REDIS_GLOB_H_

#include <string_view>

namespace veltra::storage::redis {

// True when `text` matches `pattern` as a whole.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace veltra::storage::redis

#endif  // VELTRA_STORAGE_REDIS_GLOB_H_
