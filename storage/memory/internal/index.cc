/*
 * Keeps a key's expiring members in one packed block while they are few, and in a hash map once
 * they outgrow it. When the member set of a small index changes, smallMembers reads views into the
 * old block and makeSmall copies them into a new one that replaces self; a changed expiration
 * alone is written in place. Put moves an index to a map, and maybeShrink, run by Remove and
 * Prune, moves it back. Map edits must also keep Earliest and StringBytes in step.
 */
#include "veltra/storage/memory/internal/index.h"

#include <absl/strings/string_view.h>

#include <new>

#include "veltra/storage/memory/internal/alloc_cost.h"

namespace veltra::storage::memory::internal {
namespace {

// The expiration second itself still counts as live: 100 is live at 100 and expired at 101.
bool ExpiredAt(int64_t expiration, int64_t nowS) { return expiration != 0 && expiration < nowS; }

absl::string_view AbslView(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

std::string Index::textOf(const Member& m) {
  if (!m.Packed) return std::string(m.Stored);
  std::string text(kUuidText, '\0');
  UnpackUuid(m.Stored.data(), text.data());
  return text;
}

size_t Index::memberSize(const Member& m) {
  const size_t text = m.Packed ? kUuidText : m.Stored.size();
  // The flag fills the low bit of an even number, so 2 * text + 1 takes as many bytes as 2 * text
  // and one formula sizes both forms.
  return sizeof(int64_t) + VarintSize(2 * text + 1) + m.Stored.size();
}

Index::Ptr Index::allocate(uint8_t form, uint8_t prefixID, std::string_view rest, size_t tail) {
  const size_t size = 2 + VarintSize(rest.size()) + rest.size() + tail;
  void* block = ::operator new(size);
  Ptr index(new (block) Index());
  index->formByte_ = form;
  char* p = static_cast<char*>(block) + 1;
  *p++ = static_cast<char>(prefixID);
  p = PutVarint(p, rest.size());
  if (!rest.empty()) std::memcpy(p, rest.data(), rest.size());
  return index;
}

void Index::destroy(Index* index) noexcept {
  if (index == nullptr) return;
  if (!index->isSmall()) delete index->big();
  index->~Index();
  ::operator delete(index);
}

Index::Ptr Index::Make(std::string_view key) {
  const uint8_t prefixID = KeyPrefixOf(key);
  return allocate(0, prefixID, key.substr(KeyPrefixText(prefixID).size()), 0);
}

size_t Index::smallSize(const Index& like, const Member* members, size_t count) {
  size_t size = 2 + VarintSize(like.keyRest().size()) + like.keyRest().size();
  for (size_t i = 0; i < count; ++i) size += memberSize(members[i]);
  return size;
}

Index::Ptr Index::makeSmall(const Index& like, const Member* members, size_t count) {
  size_t tail = 0;
  for (size_t i = 0; i < count; ++i) tail += memberSize(members[i]);
  // The member count doubles as the form byte, so it must stay below kBig; callers pass at most
  // kMaxSmallMembers.
  Ptr index = allocate(static_cast<uint8_t>(count), like.prefixID(), like.keyRest(), tail);
  char* p = const_cast<char*>(index->afterKey());
  for (size_t i = 0; i < count; ++i) {
    const Member& m = members[i];
    std::memcpy(p, &m.Expiration, sizeof(int64_t));
    const size_t text = m.Packed ? kUuidText : m.Stored.size();
    p = PutVarint(p + sizeof(int64_t), 2 * text + (m.Packed ? 1 : 0));
    std::memcpy(p, m.Stored.data(), m.Stored.size());
    p += m.Stored.size();
  }
  return index;
}

Index::Ptr Index::makeBig(const Index& like, std::unique_ptr<Big> big) {
  // The block is allocated before the map is released, so if the allocation throws, the unique_ptr
  // still frees the map.
  Ptr index = allocate(kBig, like.prefixID(), like.keyRest(), sizeof(Big*));
  Big* held = big.release();
  std::memcpy(const_cast<char*>(index->afterKey()), &held, sizeof held);
  return index;
}

size_t Index::smallMembers(Member* out) const {
  size_t n = 0;
  forEachStored([&](const Member& m) { out[n++] = m; });
  return n;
}

char* Index::findSmall(const Member& m) const {
  char* found = nullptr;
  forEachStored([&](const Member& held) {
    // Packed is compared too, because a plain 16-byte text could hold the same bytes as a packed
    // UUID.
    if (found == nullptr && held.Packed == m.Packed && held.Stored == m.Stored) {
      found = const_cast<char*>(held.At);
    }
  });
  return found;
}

size_t Index::Size() const { return isSmall() ? form() : big()->Members.size(); }

size_t Index::blockSize() const {
  const char* end = afterKey();
  if (!isSmall()) return static_cast<size_t>(end - bytes()) + sizeof(Big*);
  forEachStored([&](const Member& m) { end = m.Stored.data() + m.Stored.size(); });
  return static_cast<size_t>(end - bytes());
}

size_t Index::Charge() const {
  size_t cost = AllocationCost(blockSize());
  if (isSmall()) return cost;
  const Big* b = big();
  using Slot = std::pair<const std::string, int64_t>;
  return cost + AllocationCost(sizeof(Big)) + b->StringBytes +
         (b->Members.capacity() == 0
              ? 0
              : AllocationCost(b->Members.capacity() * (sizeof(Slot) + 1) + 16));
}

void Index::Put(Ptr& self, std::string_view member, int64_t expiration) {
  if (self->isSmall()) {
    char packed[kUuidBytes];
    const Member added = memberOf(member, expiration, packed);
    if (char* at = self->findSmall(added); at != nullptr) {
      std::memcpy(at, &expiration, sizeof expiration);
      return;
    }
    Member members[kMaxSmallMembers + 1];
    size_t n = self->smallMembers(members);
    members[n++] = added;
    // A fifth member, or a block over kMaxSmallBytes with its key counted, moves everything to a
    // map.
    if (n <= kMaxSmallMembers && smallSize(*self, members, n) <= kMaxSmallBytes) {
      self = makeSmall(*self, members, n);
      return;
    }
    auto big = std::make_unique<Big>();
    big->Members.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // The map is keyed by full text, which Renew and Remove look up, so packed UUIDs are
      // unpacked first.
      const std::string text = textOf(members[i]);
      big->StringBytes += StringHeapCost(text.size());
      big->Members.emplace(text, members[i].Expiration);
      const int64_t e = members[i].Expiration;
      if (e != 0 && (big->Earliest == 0 || e < big->Earliest)) big->Earliest = e;
    }
    self = makeBig(*self, std::move(big));
    return;
  }
  // Renew handles a member already held, so the code below adds only new ones and counts each
  // string's heap bytes once.
  if (self->Renew(member, expiration)) return;
  Big* b = self->big();
  b->Members.emplace(std::string(member), expiration);
  b->StringBytes += StringHeapCost(member.size());
  if (expiration != 0 && (b->Earliest == 0 || expiration < b->Earliest)) b->Earliest = expiration;
}

bool Index::Renew(std::string_view member, int64_t expiration) {
  if (isSmall()) {
    char packed[kUuidBytes];
    char* at = findSmall(memberOf(member, expiration, packed));
    if (at == nullptr) return false;
    std::memcpy(at, &expiration, sizeof expiration);
    return true;
  }
  Big* b = big();
  auto it = b->Members.find(AbslView(member));
  if (it == b->Members.end()) return false;
  it->second = expiration;
  // Earliest only moves down here, so it may lag but is never later than a real expiration. If the
  // soonest member goes from 50 to 90 and the rest never expire, it stays 50; a Prune at 60 then
  // walks, drops nothing and sets it to 90.
  if (expiration != 0 && (b->Earliest == 0 || expiration < b->Earliest)) b->Earliest = expiration;
  return true;
}

void Index::Remove(Ptr& self, std::string_view member) {
  if (!self->isSmall()) {
    Big* b = self->big();
    if (b->Members.erase(AbslView(member)) != 0) b->StringBytes -= StringHeapCost(member.size());
    // This may free the map, so b must not be used afterwards.
    maybeShrink(self);
    return;
  }
  char packed[kUuidBytes];
  const Member gone = memberOf(member, 0, packed);
  if (self->findSmall(gone) == nullptr) return;
  Member members[kMaxSmallMembers];
  const size_t n = self->smallMembers(members);
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (members[i].Packed != gone.Packed || members[i].Stored != gone.Stored) {
      members[kept++] = members[i];
    }
  }
  self = makeSmall(*self, members, kept);
}

bool Index::Prune(Ptr& self, int64_t nowS) {
  if (!self->isSmall()) {
    Big* b = self->big();
    // Earliest is a lower bound, so until it has passed no member can have expired; 0 means none
    // will.
    if (!ExpiredAt(b->Earliest, nowS)) return !b->Members.empty();
    absl::erase_if(b->Members, [b, nowS](const auto& m) {
      if (!ExpiredAt(m.second, nowS)) return false;
      b->StringBytes -= StringHeapCost(m.first.size());
      return true;
    });
    b->Earliest = 0;
    for (const auto& [m, expiration] : b->Members) {
      if (expiration != 0 && (b->Earliest == 0 || expiration < b->Earliest)) {
        b->Earliest = expiration;
      }
    }
    // The shrink may replace the block, so the size is read through self and not through b.
    maybeShrink(self);
    return self->Size() != 0;
  }
  Member members[kMaxSmallMembers];
  const size_t n = self->smallMembers(members);
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!ExpiredAt(members[i].Expiration, nowS)) members[kept++] = members[i];
  }
  if (kept != n) self = makeSmall(*self, members, kept);
  return kept != 0;
}

bool Index::LiveAt(int64_t nowS) const {
  // Before Earliest has passed, any member is a live one. After that a walk is needed, since
  // Earliest may be older than every member left.
  if (!isSmall() && !ExpiredAt(big()->Earliest, nowS)) return !big()->Members.empty();
  bool live = false;
  ForEach(
      [&](std::string_view, int64_t expiration) { live = live || !ExpiredAt(expiration, nowS); });
  return live;
}

void Index::maybeShrink(Ptr& self) {
  const Big* b = self->big();
  // An index that grew to five members stays a map at four and three, and is tried as small at
  // two.
  if (b->Members.size() > kSmallAgain) return;
  Member members[kSmallAgain];
  // Each member has its own buffer, since packed views point into it until makeSmall has copied
  // them.
  char packed[kSmallAgain][kUuidBytes];
  size_t n = 0;
  for (const auto& [member, expiration] : b->Members) {
    members[n] = memberOf(member, expiration, packed[n]);
    ++n;
  }
  if (smallSize(*self, members, n) > kMaxSmallBytes) return;
  self = makeSmall(*self, members, n);  // frees the map after copying from it
}

}  // namespace veltra::storage::memory::internal
