/*
 * Names the kind of a Value for messages, demangling the type of a held object.
 */
#include "veltra/core/adapter/value.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace veltra::core::adapter {

std::string Value::KindName() const {
  if (IsText()) return "string";
  const std::any* o = Other();
  if (o == nullptr) return "none";
  const char* mangled = o->type().name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so std::free must release it.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace veltra::core::adapter
