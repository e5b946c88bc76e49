/*
 * Builds, reads and frees entries that keep a key and its value in one heap block. Make swaps the
 * key's leading namespace for a number from a process-wide table, then writes that number, two
 * variable-length numbers, the rest of the key and the value one after another. layout walks the
 * same bytes back into sizes and pointers, and value, HoldsSameText and Destroy work from what it
 * returns, so a change to the order in Make must be matched there.
 */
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

// Throws rather than narrowing: a plain cast would turn a length of 4294967297 into 1.
uint32_t CheckedSize(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw base::Fault("memory store: entry too large");
  return static_cast<uint32_t>(n);
}

// Variable-length numbers: seven bits a byte, low bits first, the top bit
// set on every byte but the last.
size_t VarintSize(uint64_t v) {
  // Must agree with what PutVarint writes, since Make sizes the block by this count.
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// 300 becomes 0xAC 0x02: its low seven bits, 44, with the top bit set, then 300 >> 7 = 2.
char* PutVarint(char* p, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>((v & 0x7f) | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

const char* GetVarint(const char* p, uint64_t& v) {
  auto b = static_cast<uint8_t>(*p++);
  v = b & 0x7f;
  for (int shift = 7; b & 0x80; shift += 7) {
    b = static_cast<uint8_t>(*p++);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
  }
  return p;
}

// The process's key prefixes; number 0 is the empty prefix. Prefixes are
// only ever added, each published by the release store of the count, so
// readers take none of the lock.
class Prefixes {
 public:
  static Prefixes& Process() {
    // Never deleted, so views of prefixes stay valid even while static objects are being
    // destroyed.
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
    // In "app:user:42" the second ':' is at 8, giving the nine-byte prefix "app:user:"; at 31 the
    // prefix fills its slot exactly.
    if (second == std::string_view::npos || second >= Entry::kMaxPrefix) return 0;
    const std::string_view prefix = key.substr(0, second + 1);
    if (const uint8_t id = find(prefix, count_.load(std::memory_order_acquire)); id != 0) return id;
    std::lock_guard lock(mu_);
    const size_t count = count_.load(std::memory_order_relaxed);
    // Another thread may have added the prefix since the search without the lock; searching again
    // keeps it from getting two numbers.
    if (const uint8_t id = find(prefix, count); id != 0) return id;
    if (count == kSlots) return 0;
    std::memcpy(texts_[count], prefix.data(), prefix.size());
    sizes_[count] = static_cast<uint8_t>(prefix.size());
    // Stored last, so a reader that sees the new count also sees the text and size behind it.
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

Entry::Layout Entry::layout() const {
  Layout l;
  uint64_t keySize;
  const char* p = GetVarint(header() + 1, keySize);
  p = GetVarint(p, l.value);
  l.keySize = static_cast<uint32_t>(keySize);
  l.key = p;
  l.valueBytes = p + keySize;
  return l;
}

Entry::Ptr Entry::Make(std::string_view key, core::adapter::Value&& value, int64_t expiration) {
  const std::string* text = value.text();
  std::any* object = value.other();
  const uint8_t prefixID = Prefixes::Process().Of(key);
  const std::string_view rest = key.substr(Prefixes::Process().Get(prefixID).size());
  const uint32_t keySize = CheckedSize(rest.size());
  // Text is any number from kText up, so one number gives both kind and length, and an empty text
  // is kText itself, distinct from kNone.
  const uint64_t kind = text != nullptr     ? kText + CheckedSize(text->size())
                        : object != nullptr ? kOther
                                            : kNone;
  const size_t payload = text != nullptr ? text->size() : object != nullptr ? sizeof(std::any*) : 0;
  const size_t headerSize = 1 + VarintSize(keySize) + VarintSize(kind);
  void* block = ::operator new(sizeof(Entry) + headerSize + rest.size() + payload);
  Ptr e(new (block) Entry());
  e->expiration = expiration;
  char* p = reinterpret_cast<char*>(e.get() + 1);
  *p++ = static_cast<char>(prefixID);
  p = PutVarint(p, keySize);
  p = PutVarint(p, kind);
  if (!rest.empty()) std::memcpy(p, rest.data(), rest.size());
  p += rest.size();
  if (text != nullptr) {
    if (!text->empty()) std::memcpy(p, text->data(), text->size());
  } else if (object != nullptr) {
    // The entry owns this object until Destroy deletes it. The pointer is copied bytewise because
    // it may land on an unaligned address.
    auto* held = new std::any(std::move(*object));
    std::memcpy(p, &held, sizeof held);
  }
  return e;
}

void Entry::Destroy(Entry* e) noexcept {
  if (e == nullptr) return;
  const Layout l = e->layout();
  // The pointer lives inside the block, so the object must go before the block does.
  if (l.value == kOther) delete e->other(l);
  e->~Entry();
  ::operator delete(e);
}

std::any* Entry::other(const Layout& l) const {
  std::any* held;
  std::memcpy(&held, l.valueBytes, sizeof held);
  return held;
}

core::adapter::Value Entry::value() const {
  const Layout l = layout();
  if (l.value >= kText) return core::adapter::Value(std::string(text(l)));
  if (l.value == kOther) return core::adapter::Value::Other(*other(l));
  return core::adapter::Value();
}

bool Entry::HoldsSameText(const core::adapter::Value& value) const {
  const std::string* t = value.text();
  if (t == nullptr) return false;
  const Layout l = layout();
  return l.value >= kText && text(l) == *t;
}

}  // namespace veltra::storage::memory
