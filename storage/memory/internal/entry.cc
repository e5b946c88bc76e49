#include "veltra/storage/memory/internal/entry.h"

#include <any>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "veltra/base/error.h"

namespace veltra::storage::memory {
namespace {

uint32_t CheckedSize(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw base::Fault("memory store: entry too large");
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
  e->key_size_ = CheckedSize(key.size());
  std::memcpy(e->bytes(), key.data(), key.size());
  if (text != nullptr) {
    e->kind_ = Kind::kText;
    e->text_size_ = CheckedSize(text->size());
    std::memcpy(e->bytes() + key.size(), text->data(), text->size());
  } else if (object != nullptr) {
    auto* held = new std::any(std::move(*object));
    std::memcpy(e->bytes() + key.size(), &held, sizeof held);
    e->kind_ = Kind::kOther;
  }
  return e;
}

void Entry::Destroy(Entry* e) noexcept {
  if (e == nullptr) return;
  if (e->kind_ == Kind::kOther) delete e->other();
  e->~Entry();
  ::operator delete(e);
}

std::any* Entry::other() const {
  std::any* held;
  std::memcpy(&held, bytes() + key_size_, sizeof held);
  return held;
}

size_t Entry::Footprint() const {
  const size_t value = kind_ == Kind::kText    ? text_size_
                       : kind_ == Kind::kOther ? sizeof(std::any*) + sizeof(std::any)
                                               : 0;
  return key_size_ + value;
}

core::adapter::Value Entry::value() const {
  switch (kind_) {
    case Kind::kText:
      return core::adapter::Value(std::string(text()));
    case Kind::kOther:
      return core::adapter::Value::Other(*other());
    case Kind::kNone:
      break;
  }
  return core::adapter::Value();
}

bool Entry::HoldsSameText(const core::adapter::Value& value) const {
  const std::string* t = value.text();
  return kind_ == Kind::kText && t != nullptr && text() == *t;
}

}  // namespace veltra::storage::memory
