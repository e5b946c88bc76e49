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
#include <vector>

#include "veltra/base/error.h"
#include "veltra/base/rw_mutex.h"
#include "veltra/core/adapter/storage.h"
#include "veltra/platform/env/env.h"

namespace veltra::core::session {

// A session entry: text, a 64-bit integer, a flag, or an object of another
// kind held in the std::any. Of the other kinds these have a JSON form and
// are saved:
//   - null: std::nullptr_t, std::monostate, an empty std::any;
//   - numbers: every signed and unsigned integer type, float and double
//     (finite ones: a NaN or an infinity has no JSON form);
//   - text: std::string, std::string_view, const char* (a null pointer is
//     null);
//   - a `Value` or a std::any held in the std::any;
//   - lists: `List`, std::vector<std::any>, and std::vector of std::string,
//     int64_t, int, uint64_t, double or bool;
//   - maps: `Map` and std::map<std::string, std::any>, written as objects
//     with their members in ascending byte order of the keys;
// lists and maps holding any of these, nested to any depth. Any other kind
// has no JSON form, so saving a session holding one fails.
using Value = std::variant<std::string, int64_t, bool, std::any>;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Session {
 public:
  Session(std::string id, std::shared_ptr<adapter::Storage> storage, std::string prefix,
          const platform::env::Env& env);

  // Puts `value` under `key`, replacing any earlier value, then saves.
  base::Status Set(std::string key, Value value);

  // Puts `value` under `key` without saving, for a caller that writes
  // Encode()'s text under Key() itself (in one batch with other writes, say).
  void Put(std::string key, Value value);
  // Puts each (key, value) of `entries` in order, as that many Set calls
  // would, then saves once: the stored text is the one the last of those
  // calls would leave. The values are moved from.
  base::Status SetAll(std::span<std::pair<std::string, Value>> entries);

  // Removes `key` (a missing key is no error), then saves.
  base::Status Delete(std::string_view key);

  // The number of entries.
  size_t Size() const;

  const std::string& ID() const { return id_; }
  // The store key the session saves under: prefix + "session:" + ID.
  const std::string& Key() const { return key_; }
  int64_t CreateTime() const { return createTime_; }

  // The JSON text `save` writes: {"id":…,"createTime":…,"data":{…}} with the
  // data members in ascending byte order of their keys.
  base::Result<std::string> Encode() const;

 private:
  base::Result<std::string> encodeLocked() const VELTRA_SHARED_LOCKS_REQUIRED(mu_);
  base::Status save() VELTRA_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string id_;
  const int64_t createTime_;
  std::map<std::string, Value, std::less<>> data_ VELTRA_GUARDED_BY(mu_);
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
