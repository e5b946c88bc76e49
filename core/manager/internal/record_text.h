// How the Manager reads a stored record: the text under a token or account
// key, and elapsed times that a foreign record cannot overflow. Private to
// the Manager's sources.
#ifndef VELTRA_CORE_MANAGER_INTERNAL_RECORD_TEXT_H_
#define VELTRA_CORE_MANAGER_INTERNAL_RECORD_TEXT_H_

#include <cstdint>
#include <limits>
#include <string>

#include "veltra/base/error.h"
#include "veltra/core/adapter/value.h"

namespace veltra::core::manager::internal {

// The text under a token or account key. A value of another kind means
// another writer broke the key layout: a fault, named by the kind of key
// only, since a token key holds a secret.
inline const std::string* TextUnder(const adapter::Value& value, const char* keyKind) {
  const std::string* text = value.Text();
  if (text == nullptr) {
    throw base::Fault(std::string("unexpected value under ") + keyKind + " key: got " +
                      value.KindName() + ", want string");
  }
  return text;
}

// now - then, saturated (a foreign record may hold any number).
inline int64_t Elapsed(int64_t now, int64_t then) {
  int64_t d;
  if (__builtin_sub_overflow(now, then, &d)) {
    return then < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return d;
}

}  // namespace veltra::core::manager::internal

#endif  // VELTRA_CORE_MANAGER_INTERNAL_RECORD_TEXT_H_
