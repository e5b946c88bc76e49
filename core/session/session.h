// A per-account record of named values that writes itself to the store
// after every change, as one JSON text under prefix + "session:" + ID.
#ifndef VELTRA_CORE_SESSION_SESSION_H_
#define VELTRA_CORE_SESSION_SESSION_H_

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "veltra/base/error.h"
#include "veltra/base/rw_mutex.h"
#include "veltra/core/adapter/storage.h"
#include "veltra/platform/env/env.h"

namespace veltra::core::session {

// A session entry: text, a 64-bit integer, a flag, or an object of another
// kind. Another kind has no JSON form, so saving a session holding one fails.
using Value = std::variant<std::string, int64_t, bool, std::any>;

class Session {
 public:
  Session(std::string id, std::shared_ptr<adapter::Storage> storage, std::string prefix,
          const platform::env::Env& env);

  // Puts `value` under `key`, replacing any earlier value, then saves.
  base::Status Set(std::string key, Value value);

  // Puts each (key, value) of `entries` in order, as that many Set calls
  // would, then saves once: the stored text is the one the last of those
  // calls would leave. The values are moved from.
  base::Status SetAll(std::span<std::pair<std::string, Value>> entries);

  // Removes `key` (a missing key is no error), then saves.
  base::Status Delete(std::string_view key);

  // The number of entries.
  size_t Size() const;

  const std::string& ID() const { return id_; }
  int64_t CreateTime() const { return create_time_; }

  // The JSON text `save` writes: {"id":…,"createTime":…,"data":{…}} with the
  // data members in ascending byte order of their keys.
  base::Result<std::string> Encode() const;

 private:
  base::Result<std::string> encodeLocked() const;
  base::Status save();  // with mu_ held for writing

  const std::string id_;
  const int64_t create_time_;
  std::map<std::string, Value, std::less<>> data_;
  mutable base::RwMutex mu_;
  std::shared_ptr<adapter::Storage> storage_;
  const std::string key_;  // prefix + "session:" + id_
};

// A new, empty session; writes nothing to the store.
std::shared_ptr<Session> NewSession(std::string id, std::shared_ptr<adapter::Storage> storage,
                                    std::string prefix,
                                    const platform::env::Env& env = platform::env::Env::Default());

}  // namespace veltra::core::session

#endif  // VELTRA_CORE_SESSION_SESSION_H_
