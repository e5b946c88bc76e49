#include "core/adapter/storage.h"

namespace veltra::core::adapter {

base::Result<bool> Storage::SetIfExists(std::string_view key, Value value, Duration expiration) {
  if (!Exists(key)) return false;
  if (auto st = Set(key, std::move(value), expiration); !st) return base::Fail(st.error());
  return true;
}

}  // namespace veltra::core::adapter
