#include "veltra/storage/memory/entry.h"

#include <any>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "veltra/base/error.h"

namespace veltra::storage::memory {
namespace {

uint32_t CheckedSize(size_t n, uint32_t most) {
  if (n > most) throw base::Fault("memory store: entry too large");
  return static_cast<uint32_t>(n);
}

}  // namespace

Entry::Ptr Entry::Make(std::string_view key, core::adapter::Value&& value, int64_t expiration) {
  const std::string* text = value.text();
  std::any* object = value.other();
  const size_t payload = text != nullptr ? text->size() : object != nullptr ? sizeof(std::any*) : 0;
  void* block = ::operator new(sizeof(Entry) + key.size() + payload);
  Ptr e(new (block) Entry());
  e->expiration = expiration;
  e->key_size_ = CheckedSize(key.size(), std::numeric_limits<uint32_t>::max());
  if (!key.empty()) std::memcpy(e->bytes(), key.data(), key.size());
  if (text != nullptr) {
    e->text_size_ = CheckedSize(text->size(), kMaxText);
    if (!text->empty()) std::memcpy(e->bytes() + key.size(), text->data(), text->size());
  } else if (object != nullptr) {
    auto* held = new std::any(std::move(*object));
    std::memcpy(e->bytes() + key.size(), &held, sizeof held);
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
