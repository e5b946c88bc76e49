#include "veltra/core/adapter/glob.h"

#include <cstddef>
#include <utility>

namespace veltra::core::adapter {
namespace {

// Whether byte `c` is in the class whose body starts at p[i], just past its
// "[". Moves `i` past the closing "]", or to the end of the pattern when the
// class is not closed.
bool MatchClass(std::string_view p, size_t& i, unsigned char c) {
  const bool negate = i < p.size() && p[i] == '^';
  if (negate) ++i;
  bool hit = false;
  while (i < p.size() && p[i] != ']') {
    unsigned char lo = static_cast<unsigned char>(p[i]);
    if (lo == '\\' && i + 1 < p.size()) {
      hit |= static_cast<unsigned char>(p[i + 1]) == c;
      i += 2;
    } else if (i + 2 < p.size() && p[i + 1] == '-') {
      unsigned char hi = static_cast<unsigned char>(p[i + 2]);
      if (lo > hi) std::swap(lo, hi);
      hit |= lo <= c && c <= hi;
      i += 3;
    } else {
      hit |= lo == c;
      ++i;
    }
  }
  if (i < p.size()) ++i;  // the "]"
  return hit != negate;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  constexpr size_t kNone = std::string_view::npos;
  size_t p = 0, t = 0;
  // Where to resume after the last "*": the element after it, and the text
  // position that "*" currently extends to. Every other element matches one
  // byte, so backing up to the last "*" alone is enough.
  size_t starP = kNone, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        while (p < pattern.size() && pattern[p] == '*') ++p;
        if (p == pattern.size()) return true;  // a trailing "*" takes the rest
        starP = p;
        starT = t;
        continue;
      }
      const unsigned char tc = static_cast<unsigned char>(text[t]);
      size_t next = p + 1;
      bool ok;
      if (pc == '?') {
        ok = true;
      } else if (pc == '[') {
        ok = MatchClass(pattern, next, tc);
      } else if (pc == '\\' && p + 1 < pattern.size()) {
        ok = static_cast<unsigned char>(pattern[p + 1]) == tc;
        next = p + 2;
      } else {
        ok = static_cast<unsigned char>(pc) == tc;
      }
      if (ok) {
        p = next;
        ++t;
        continue;
      }
    }
    if (starP == kNone) return false;
    p = starP;
    t = ++starT;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace veltra::core::adapter
