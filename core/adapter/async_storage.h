// The asynchronous operations a store reached over the network may offer
// beside the `Storage` contract, so that a caller on an event loop never
// blocks on it. The Manager looks for it on its store (CheckTokenAsync,
// LoginAsync) and falls back to the synchronous contract when the store has
// none.
#ifndef VELTRA_CORE_ADAPTER_ASYNC_STORAGE_H_
#define VELTRA_CORE_ADAPTER_ASYNC_STORAGE_H_

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/core/adapter/storage.h"
#include "veltra/core/adapter/value.h"

namespace veltra::core::adapter {

class AsyncStorage {
 public:
  template <typename T>
  using Done = std::move_only_function<void(T)>;

  virtual ~AsyncStorage() = default;

  // The forms of Storage::Lookup, Storage::Delete, Storage::Exists,
  // Storage::Apply and Storage::IndexRemove that return at once, with the
  // same answers (ExistsAsync answers false when the store could not
  // answer, as Exists does; ApplyAsync answers one status per write, in the
  // order of `writes`, whose keys and values are copied before the call
  // returns). `done` runs exactly once with the answer, within the store's deadline
  // for one operation: on a thread of the store's, or on the calling thread
  // before the call returns when the operation is refused at once. It must
  // not block, throw, or call the store's synchronous operations; it may
  // start further asynchronous ones.
  virtual void LookupAsync(std::string_view key, Done<base::Result<std::optional<Value>>> done) = 0;
  virtual void DeleteAsync(std::string_view key, Done<base::Status> done) = 0;
  virtual void ExistsAsync(std::string_view key, Done<bool> done) = 0;
  virtual void ApplyAsync(std::span<const Write> writes, Done<std::vector<base::Status>> done) = 0;
  virtual void IndexRemoveAsync(std::string_view key, std::string_view member,
                                Done<base::Status> done) = 0;
};

}  // namespace veltra::core::adapter

#endif  // VELTRA_CORE_ADAPTER_ASYNC_STORAGE_H_
