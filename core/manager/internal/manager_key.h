// The Manager's store keys, built on the stack when they fit. Private to
// the Manager's sources.
#ifndef VELTRA_CORE_MANAGER_INTERNAL_MANAGER_KEY_H_
#define VELTRA_CORE_MANAGER_INTERNAL_MANAGER_KEY_H_

#include <cstring>
#include <string>
#include <string_view>

#include "veltra/core/manager/manager.h"

namespace veltra::core::manager {

// A store key built on the stack when it fits (the token keys of every style
// but long JWTs do), so that checks make no allocation for it.
class Manager::Key {
 public:
  Key(std::string_view a, std::string_view b, std::string_view c = {}) {
    const size_t n = a.size() + b.size() + c.size();
    char* out = inline_;
    if (n > sizeof(inline_)) {
      heap_.resize(n);
      out = heap_.data();
    }
    for (std::string_view part : {a, b, c}) {
      if (!part.empty()) std::memcpy(out, part.data(), part.size());
      out += part.size();
    }
    view_ = std::string_view(n > sizeof(inline_) ? heap_.data() : inline_, n);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  std::string_view View() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT: a key is its text

 private:
  char inline_[160];
  std::string heap_;
  std::string_view view_;
};

}  // namespace veltra::core::manager

#endif  // VELTRA_CORE_MANAGER_INTERNAL_MANAGER_KEY_H_
