#include "veltra/storage/memory/internal/entry.h"

#include <any>
#include <atomic>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <string>

#include "veltra/base/error.h"

namespace veltra::storage::memory {
namespace {

uint32_t CheckedSize(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw base::Fault("memory store: entry too large");
  return static_cast<uint32_t>(n);
}

// Variable-length numbers: seven bits a byte, low bits first, the top bit
// set on every byte but the last.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

char* PutVarint(char* p, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>((v & 0x7f) | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

}  // namespace

constinit Entry::Prefixes Entry::prefixes_;

namespace {
std::mutex prefixesMu;  // held while a prefix is added
}  // namespace

uint8_t Entry::findPrefix(std::string_view prefix, size_t count) {
  for (size_t id = 1; id < count; ++id) {
    if (prefixes_.Sizes[id] == prefix.size() &&
        std::memcmp(prefixes_.Texts[id], prefix.data(), prefix.size()) == 0) {
      return static_cast<uint8_t>(id);
    }
  }
  return 0;
}

uint8_t Entry::prefixOf(std::string_view key) {
  const size_t limit = key.size() < kMaxPrefix ? key.size() : kMaxPrefix;
  if (limit < 2) return 0;  // no room for two ':'
  const auto* first = static_cast<const char*>(std::memchr(key.data(), ':', limit));
  if (first == nullptr) return 0;
  const char* const end = key.data() + limit;
  const auto* second = static_cast<const char*>(std::memchr(first + 1, ':', end - first - 1));
  if (second == nullptr) return 0;
  const std::string_view prefix = key.substr(0, second + 1 - key.data());
  const uint8_t known = findPrefix(prefix, prefixes_.Count.load(std::memory_order_acquire));
  if (known != 0) return known;
  std::lock_guard lock(prefixesMu);
  const size_t count = prefixes_.Count.load(std::memory_order_relaxed);
  if (const uint8_t id = findPrefix(prefix, count); id != 0) return id;
  if (count == std::size(prefixes_.Sizes)) return 0;
  std::memcpy(prefixes_.Texts[count], prefix.data(), prefix.size());
  prefixes_.Sizes[count] = static_cast<uint8_t>(prefix.size());
  prefixes_.Count.store(count + 1, std::memory_order_release);
  return static_cast<uint8_t>(count);
}

const char* Entry::getLongVarint(const char* p, uint64_t& v) {
  auto b = static_cast<uint8_t>(*p++);
  v = b & 0x7f;
  for (int shift = 7; b & 0x80; shift += 7) {
    b = static_cast<uint8_t>(*p++);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
  }
  return p;
}

Entry::Ptr Entry::Make(std::string_view key, core::adapter::Value&& value, int64_t expiration) {
  const std::string* text = value.Text();
  std::any* object = value.Other();
  const uint8_t prefixID = prefixOf(key);
  const std::string_view rest = key.substr(prefixes_.Sizes[prefixID]);
  const uint32_t keySize = CheckedSize(rest.size());
  const uint64_t kind = text != nullptr     ? kText + CheckedSize(text->size())
                        : object != nullptr ? kOther
                                            : kNone;
  const size_t payload = text != nullptr ? text->size() : object != nullptr ? sizeof(std::any*) : 0;
  const size_t headerSize = 1 + VarintSize(keySize) + VarintSize(kind);
  void* block = ::operator new(sizeof(Entry) + headerSize + rest.size() + payload);
  Ptr e(new (block) Entry());
  e->Expiration = expiration;
  char* p = reinterpret_cast<char*>(e.get() + 1);
  *p++ = static_cast<char>(prefixID);
  p = PutVarint(p, keySize);
  p = PutVarint(p, kind);
  if (!rest.empty()) std::memcpy(p, rest.data(), rest.size());
  p += rest.size();
  if (text != nullptr) {
    if (!text->empty()) std::memcpy(p, text->data(), text->size());
  } else if (object != nullptr) {
    auto* held = new std::any(std::move(*object));
    std::memcpy(p, &held, sizeof held);
  }
  return e;
}

void Entry::destroy(Entry* e) noexcept {
  if (e == nullptr) return;
  const Layout l = e->layout();
  if (l.Value == kOther) delete e->other(l);
  e->~Entry();
  ::operator delete(e);
}

std::any* Entry::other(const Layout& l) const {
  std::any* held;
  std::memcpy(&held, l.ValueBytes, sizeof held);
  return held;
}

size_t Entry::Footprint() const {
  const Layout l = layout();
  const size_t value = l.Value >= kText    ? l.Value - kText
                       : l.Value == kOther ? sizeof(std::any*) + sizeof(std::any)
                                           : 0;
  return prefix().size() + l.KeySize + value;
}

core::adapter::Value Entry::Value() const {
  const Layout l = layout();
  if (l.Value >= kText) return core::adapter::Value(std::string(text(l)));
  if (l.Value == kOther) return core::adapter::Value::Other(*other(l));
  return core::adapter::Value();
}

bool Entry::HoldsSameText(const core::adapter::Value& value) const {
  const std::string* t = value.Text();
  if (t == nullptr) return false;
  const Layout l = layout();
  return l.Value >= kText && text(l) == *t;
}

}  // namespace veltra::storage::memory
