/*
 * Stores a key and its value in one heap block, packed where a known form fits, and gives them
 * back as written. Make picks the forms and records them with the original lengths in two header
 * numbers; layout decodes these, and Value, HoldsSameText, Footprint and destroy branch on the
 * result. Value and HoldsSameText treat a text that is neither raw nor a UUID as a skeleton, so a
 * new form needs its own branch in both.
 */
#include "veltra/storage/memory/internal/entry.h"

#include <any>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "veltra/base/error.h"
#include "veltra/storage/memory/internal/skeleton.h"

namespace veltra::storage::memory {
namespace {

uint32_t CheckedSize(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw base::Fault("memory store: entry too large");
  return static_cast<uint32_t>(n);
}

}  // namespace

Entry::Ptr Entry::Make(std::string_view key, core::adapter::Value&& value, int64_t expiration) {
  const std::string* text = value.Text();
  std::any* object = value.Other();
  const uint8_t prefixID = KeyPrefixOf(key);
  const std::string_view rest = key.substr(KeyPrefixText(prefixID).size());
  char packedKey[kUuidBytes];
  const bool keyPacked = PackUuid(rest, packedKey);
  // The length stays that of the unpacked key, with the low bit marking a packed one: a UUID gives
  // 2 * 36 + 1 = 73, still a one-byte number.
  const uint64_t keyWord = 2 * uint64_t{CheckedSize(rest.size())} + (keyPacked ? 1 : 0);
  const size_t keyBytes = keyPacked ? kUuidBytes : rest.size();

  char form[kMaxCompactForm];
  uint64_t textForm = kRaw;
  // Stays 0 for a text kept raw, including one CompactText declines by returning 0; the payload
  // size and the copy below test it first.
  size_t formSize = 0;
  if (text != nullptr) {
    if (PackUuid(*text, form)) {
      textForm = kUuid;
      formSize = kUuidBytes;
    } else if (!text->empty() && ((*text)[0] == '{' || (*text)[0] == '[') &&
               (formSize = CompactText(*text, form, prefixID)) != 0) {
      textForm = kSkeleton;
    }
  }
  // Raw "hello" gives 2 + 4 * 5 + 0 = 22, and a UUID 2 + 4 * 36 + 2 = 148, from which (148 - 2) >>
  // 2 recovers 36 and (148 - 2) & 3 the form.
  const uint64_t kind = text != nullptr ? kText + 4 * uint64_t{CheckedSize(text->size())} + textForm
                        : object != nullptr ? kOther
                                            : kNone;
  const size_t payload = formSize != 0       ? formSize
                         : text != nullptr   ? text->size()
                         : object != nullptr ? sizeof(std::any*)
                                             : 0;
  const size_t headerSize = 1 + VarintSize(keyWord) + VarintSize(kind);
  void* block = ::operator new(sizeof(Entry) + headerSize + keyBytes + payload);
  Ptr e(new (block) Entry());
  e->Expiration = expiration;
  char* p = reinterpret_cast<char*>(e.get() + 1);
  *p++ = static_cast<char>(prefixID);
  p = PutVarint(p, keyWord);
  p = PutVarint(p, kind);
  if (keyBytes != 0) std::memcpy(p, keyPacked ? packedKey : rest.data(), keyBytes);
  p += keyBytes;
  if (formSize != 0) {
    std::memcpy(p, form, formSize);
  } else if (text != nullptr) {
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
  // Copied bytewise because nothing aligns the value within the block.
  std::memcpy(&held, l.ValueBytes, sizeof held);
  return held;
}

size_t Entry::Footprint() const {
  const Layout l = layout();
  // Counts a text's original length, so a packed UUID adds 36 bytes here though it occupies 16.
  const size_t value = l.Value >= kText    ? textSize(l)
                       : l.Value == kOther ? sizeof(std::any*) + sizeof(std::any)
                                           : 0;
  return prefix().size() + l.KeySize + value;
}

core::adapter::Value Entry::Value() const {
  const Layout l = layout();
  if (l.Value >= kText) {
    if (form(l) == kRaw) return core::adapter::Value(std::string(text(l)));
    if (form(l) == kUuid) {
      std::string s(kUuidText, '\0');
      UnpackUuid(l.ValueBytes, s.data());
      return core::adapter::Value(std::move(s));
    }
    std::string s(textSize(l), '\0');
    ExpandText(l.ValueBytes, s.data());
    return core::adapter::Value(std::move(s));
  }
  if (l.Value == kOther) return core::adapter::Value::Other(*other(l));
  return core::adapter::Value();
}

bool Entry::HoldsSameText(const core::adapter::Value& value) const {
  const std::string* t = value.Text();
  if (t == nullptr) return false;
  const Layout l = layout();
  // Settles unequal lengths without unpacking, and lets the comparisons below read the full length
  // from t.
  if (l.Value < kText || textSize(l) != t->size()) return false;
  if (form(l) == kRaw) return text(l) == *t;
  if (form(l) == kUuid) {
    char unpacked[kUuidText];
    UnpackUuid(l.ValueBytes, unpacked);
    return std::memcmp(unpacked, t->data(), kUuidText) == 0;
  }
  // Must have room for the longest text CompactText accepts, as ExpandText is given no limit.
  char expanded[kMaxCompactText];
  ExpandText(l.ValueBytes, expanded);
  return std::memcmp(expanded, t->data(), t->size()) == 0;
}

}  // namespace veltra::storage::memory
