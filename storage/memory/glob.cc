#include "storage/memory/glob.h"

#include <cstddef>
#include <utility>

namespace veltra::storage::memory {
namespace {

// The end of the class that opens at `open` (the index just past its "]"),
// or 0 when the class is not closed.
size_t ClassEnd(std::string_view p, size_t open) {
  size_t i = open + 1;
  if (i < p.size() && p[i] == '^') ++i;
  while (i < p.size()) {
    if (p[i] == '\\' && i + 1 < p.size()) {
      i += 2;
    } else if (p[i] == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return 0;
}

// Whether byte `c` is in the class p[open, end).
bool InClass(std::string_view p, size_t open, size_t end, unsigned char c) {
  size_t i = open + 1;
  bool negate = false;
  if (p[i] == '^') {
    negate = true;
    ++i;
  }
  const size_t close = end - 1;
  bool found = false;
  while (i < close && !found) {
    if (p[i] == '\\' && i + 1 < close) ++i;
    unsigned char lo = static_cast<unsigned char>(p[i]);
    if (i + 2 < close && p[i + 1] == '-') {
      size_t hi_at = i + 2;
      if (p[hi_at] == '\\' && hi_at + 1 < close) ++hi_at;
      unsigned char hi = static_cast<unsigned char>(p[hi_at]);
      if (lo > hi) std::swap(lo, hi);
      found = lo <= c && c <= hi;
      i = hi_at + 1;
    } else {
      found = lo == c;
      ++i;
    }
  }
  return found != negate;
}

// Matches the single-byte element of `p` at `i` against `c`. On a match
// stores the index of the next element in `*next`.
bool MatchOne(std::string_view p, size_t i, unsigned char c, size_t* next) {
  switch (p[i]) {
    case '?':
      *next = i + 1;
      return true;
    case '[': {
      size_t end = ClassEnd(p, i);
      if (end == 0) break;  // unclosed: a literal "["
      *next = end;
      return InClass(p, i, end, c);
    }
    case '\\':
      if (i + 1 < p.size()) {
        *next = i + 2;
        return static_cast<unsigned char>(p[i + 1]) == c;
      }
      break;  // trailing: a literal "\"
    default:
      break;
  }
  *next = i + 1;
  return static_cast<unsigned char>(p[i]) == c;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t p = 0, t = 0;
  // Where to resume after the last "*": the element after it, and the text
  // position that "*" currently extends to. Every other element matches one
  // byte, so backing up to the last "*" alone is enough.
  size_t star_p = kNone, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      size_t next;
      if (MatchOne(pattern, p, static_cast<unsigned char>(text[t]), &next)) {
        p = next;
        ++t;
        continue;
      }
    }
    if (star_p == kNone) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace veltra::storage::memory
