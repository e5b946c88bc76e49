#include "veltra/storage/memory/entry.h"

#include <any>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>

#include "veltra/base/error.h"

namespace veltra::storage::memory {
namespace {

uint32_t CheckedSize(size_t n, uint32_t most) {
  if (n > most) throw base::Fault("memory store: entry too large");
  return static_cast<uint32_t>(n);
}

// The process's key prefixes; number 0 is the empty prefix. Prefixes are
// only ever added, each published by the release store of the count, so
// readers take none of the lock.
class Prefixes {
 public:
  static Prefixes& Process() {
    static Prefixes* const prefixes = new Prefixes();
    return *prefixes;
  }

  std::string_view Get(uint8_t id) const { return {texts_[id], sizes_[id]}; }

  // The number of `key`'s prefix, added to the table when it is new and
  // there is room; 0 when the key has none or the table is full.
  uint8_t Of(std::string_view key) {
    const size_t first = key.find(':');
    if (first == std::string_view::npos) return 0;
    const size_t second = key.find(':', first + 1);
    if (second == std::string_view::npos || second >= Entry::kMaxPrefix) return 0;
    const std::string_view prefix = key.substr(0, second + 1);
    if (const uint8_t id = find(prefix, count_.load(std::memory_order_acquire)); id != 0) return id;
    std::lock_guard lock(mu_);
    const size_t count = count_.load(std::memory_order_relaxed);
    if (const uint8_t id = find(prefix, count); id != 0) return id;
    if (count == kSlots) return 0;
    std::memcpy(texts_[count], prefix.data(), prefix.size());
    sizes_[count] = static_cast<uint8_t>(prefix.size());
    count_.store(count + 1, std::memory_order_release);
    return static_cast<uint8_t>(count);
  }

 private:
  static constexpr size_t kSlots = 256;

  uint8_t find(std::string_view prefix, size_t count) const {
    for (size_t id = 1; id < count; ++id) {
      if (Get(static_cast<uint8_t>(id)) == prefix) return static_cast<uint8_t>(id);
    }
    return 0;
  }

  std::mutex mu_;                 // held while a prefix is added
  std::atomic<size_t> count_{1};  // texts_[0, count_) are set
  char texts_[kSlots][Entry::kMaxPrefix] = {};
  uint8_t sizes_[kSlots] = {};
};

}  // namespace

std::string_view Entry::prefix() const { return Prefixes::Process().Get(prefixID()); }

Entry::Ptr Entry::Make(std::string_view key, core::adapter::Value&& value, int64_t expiration) {
  const std::string* text = value.text();
  std::any* object = value.other();
  const uint8_t prefixID = Prefixes::Process().Of(key);
  const std::string_view rest = key.substr(Prefixes::Process().Get(prefixID).size());
  const size_t payload = text != nullptr ? text->size() : object != nullptr ? sizeof(std::any*) : 0;
  void* block = ::operator new(sizeof(Entry) + 1 + rest.size() + payload);
  Ptr e(new (block) Entry());
  e->expiration = expiration;
  *reinterpret_cast<uint8_t*>(e.get() + 1) = prefixID;
  e->key_size_ = CheckedSize(rest.size(), std::numeric_limits<uint32_t>::max());
  if (!rest.empty()) std::memcpy(e->bytes(), rest.data(), rest.size());
  if (text != nullptr) {
    e->text_size_ = CheckedSize(text->size(), kMaxText);
    if (!text->empty()) std::memcpy(e->bytes() + rest.size(), text->data(), text->size());
  } else if (object != nullptr) {
    auto* held = new std::any(std::move(*object));
    std::memcpy(e->bytes() + rest.size(), &held, sizeof held);
    e->text_size_ = kOther;
  }
  return e;
}

void Entry::Destroy(Entry* e) noexcept {
  if (e == nullptr) return;
  if (e->text_size_ == kOther) delete e->other();
  e->~Entry();
  ::operator delete(e);
}

std::any* Entry::other() const {
  std::any* held;
  std::memcpy(&held, bytes() + key_size_, sizeof held);
  return held;
}

core::adapter::Value Entry::value() const {
  if (isText()) return core::adapter::Value(std::string(text()));
  if (text_size_ == kOther) return core::adapter::Value::Other(*other());
  return core::adapter::Value();
}

bool Entry::HoldsSameText(const core::adapter::Value& value) const {
  const std::string* t = value.text();
  return isText() && t != nullptr && text() == *t;
}

}  // namespace veltra::storage::memory
