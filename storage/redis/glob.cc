#include "storage/redis/glob.h"

#include <cstddef>

namespace veltra::storage::redis {
namespace {

// Matches the class that starts right after "[" at p[i]. Advances `i` past
// the closing "]" (or to the end of an unterminated class) and answers
// whether byte `c` is in it.
bool MatchClass(std::string_view p, size_t& i, unsigned char c) {
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool hit = false;
  while (i < p.size() && p[i] != ']') {
    if (p[i] == '\\' && i + 1 < p.size()) {
      ++i;
      if (static_cast<unsigned char>(p[i]) == c) hit = true;
      ++i;
    } else if (i + 2 < p.size() && p[i + 1] == '-') {
      unsigned char lo = static_cast<unsigned char>(p[i]);
      unsigned char hi = static_cast<unsigned char>(p[i + 2]);
      if (lo > hi) std::swap(lo, hi);
      if (c >= lo && c <= hi) hit = true;
      i += 3;
    } else {
      if (static_cast<unsigned char>(p[i]) == c) hit = true;
      ++i;
    }
  }
  if (i < p.size()) ++i;  // the "]"
  return hit != negate;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: the position after the
  // last "*" seen and the text position it is currently trying.
  size_t p = 0, t = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        while (p < pattern.size() && pattern[p] == '*') ++p;
        if (p == pattern.size()) return true;
        star_p = p;
        star_t = t;
        continue;
      }
      unsigned char tc = static_cast<unsigned char>(text[t]);
      size_t next = p;
      bool ok;
      if (pc == '?') {
        ok = true;
        next = p + 1;
      } else if (pc == '[') {
        next = p + 1;
        ok = MatchClass(pattern, next, tc);
      } else if (pc == '\\' && p + 1 < pattern.size()) {
        ok = static_cast<unsigned char>(pattern[p + 1]) == tc;
        next = p + 2;
      } else {
        ok = static_cast<unsigned char>(pc) == tc;
        next = p + 1;
      }
      if (ok) {
        p = next;
        ++t;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace veltra::storage::redis
