// The memory store's atomic take, conditional expiry and indexes.
#include <absl/container/inlined_vector.h>

#include <cstring>
#include <optional>
#include <utility>

#include "veltra/storage/memory/internal/memory.h"

namespace veltra::storage::memory {
namespace {

// An index's text while it is rebuilt, on the stack for a few members.
using Packed = absl::InlinedVector<char, 192>;

// Where one member lies in its index's text.
struct Member {
  std::string_view Name;
  int64_t Expiration;
  size_t Begin;      // its first byte
  size_t ExpiresAt;  // its expiration's first byte
  size_t End;        // one past its last byte
};

// Calls `f(member)` for each member of `text` in order until it answers false.
template <typename F>
void ForEachMember(std::string_view text, F&& f) {
  size_t at = 0;
  while (at < text.size()) {
    Member m;
    m.Begin = at;
    uint64_t size = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<uint8_t>(text[at++]);
      size |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    m.Name = text.substr(at, size);
    m.ExpiresAt = at + size;
    std::memcpy(&m.Expiration, text.data() + m.ExpiresAt, sizeof m.Expiration);
    m.End = m.ExpiresAt + sizeof m.Expiration;
    at = m.End;
    if (!f(m)) return;
  }
}

std::optional<Member> FindMember(std::string_view text, std::string_view name) {
  std::optional<Member> found;
  ForEachMember(text, [&](const Member& m) {
    if (m.Name != name) return true;
    found = m;
    return false;
  });
  return found;
}

void Append(Packed& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendMember(Packed& out, std::string_view name, int64_t expiration) {
  for (uint64_t v = name.size();; v >>= 7) {
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
      break;
    }
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  }
  Append(out, name);
  char bytes[sizeof expiration];
  std::memcpy(bytes, &expiration, sizeof bytes);
  Append(out, std::string_view(bytes, sizeof bytes));
}

// The earlier of two "no member expires before" seconds, 0 being never.
int64_t Earlier(int64_t earliest, int64_t expiration) {
  return expiration != 0 && (earliest == 0 || expiration < earliest) ? expiration : earliest;
}

std::string_view View(const Packed& p) { return {p.data(), p.size()}; }

}  // namespace

bool Storage::pruneIndex(const Slot& slot, int64_t nowS) {
  const Entry& index = *slot.Item;
  const std::string_view text = index.Text();
  if (!expiredAt(index.Expiration, nowS)) return !text.empty();
  Packed live;
  int64_t earliest = 0;
  ForEachMember(text, [&](const Member& m) {
    if (!expiredAt(m.Expiration, nowS)) {
      Append(live, text.substr(m.Begin, m.End - m.Begin));
      earliest = Earlier(earliest, m.Expiration);
    }
    return true;
  });
  if (live.empty()) return false;
  if (live.size() == text.size()) {
    slot.Item->Expiration = earliest;
    return true;
  }
  slot.Item = index.WithKey(
      [&](std::string_view key) { return Entry::MakeText(key, View(live), earliest); });
  return true;
}

bool Storage::indexLiveAt(const Entry& index, int64_t nowS) {
  const std::string_view text = index.Text();
  if (!expiredAt(index.Expiration, nowS)) return !text.empty();
  bool live = false;
  ForEachMember(text, [&](const Member& m) {
    live = !expiredAt(m.Expiration, nowS);
    return !live;
  });
  return live;
}

base::Result<std::optional<Storage::Value>> Storage::GetDelete(std::string_view key) {
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  Map::node_type removed;  // freed after unlocking
  {
    base::WriterLock lock(&shard.Mu);
    auto it = shard.Data.find(k);
    if (it == shard.Data.end()) return std::nullopt;
    refund(ChargeOf(*it->Item));
    removed = shard.Data.extract(it);
  }
  if (expired(removed.value().Item->Expiration)) return std::nullopt;
  return removed.value().Item->Value();
}

base::Result<bool> Storage::ExpireIfHolds(std::string_view key, std::string_view expected,
                                          Duration expiration) {
  const int64_t second = expirationAfter(expiration);
  const Value want{std::string(expected)};
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  base::WriterLock lock(&shard.Mu);
  auto it = shard.Data.find(k);
  if (it == shard.Data.end() || expired(it->Item->Expiration)) return false;
  if (!it->Item->HoldsSameText(want)) return false;
  it->Item->Expiration = second;
  return true;
}

base::Result<bool> Storage::putMember(std::string_view key, std::string_view member,
                                      Duration expiration, bool onlyIfPresent) {
  const int64_t now = clock_->NowNanos();
  const int64_t second =
      expiration.count() <= 0 ? 0 : core::adapter::LastLiveSecond(now, expiration);
  const int64_t nowS = platform::clock::Clock::FloorDiv(now, 1'000'000'000);
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  Entry::Ptr replaced;  // freed after unlocking
  base::WriterLock lock(&shard.Mu);
  auto it = shard.Indexes.find(k);
  if (it != shard.Indexes.end() && !pruneIndex(*it, nowS)) {
    shard.Indexes.erase(it);
    it = shard.Indexes.end();
  }
  std::string_view text;
  if (it != shard.Indexes.end()) {
    Entry& index = *it->Item;
    text = index.Text();
    if (std::optional<Member> m = FindMember(text, member)) {
      std::memcpy(index.MutableText() + m->ExpiresAt, &second, sizeof second);
      index.Expiration = Earlier(index.Expiration, second);
      return true;
    }
  }
  if (onlyIfPresent) return false;
  Packed packed;
  packed.reserve(text.size() + member.size() + 10 + sizeof second);
  Append(packed, text);
  AppendMember(packed, member, second);
  if (it == shard.Indexes.end()) {
    shard.Indexes.insert(Slot{Entry::MakeText(key, View(packed), Earlier(0, second)), k.Hash});
  } else {
    replaced = Entry::MakeText(key, View(packed), Earlier(it->Item->Expiration, second));
    it->Item.swap(replaced);
  }
  return true;
}

base::Status Storage::IndexAdd(std::string_view key, std::string_view member, Duration expiration) {
  if (auto r = putMember(key, member, expiration, false); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<bool> Storage::IndexRenew(std::string_view key, std::string_view member,
                                       Duration expiration) {
  return putMember(key, member, expiration, true);
}

base::Status Storage::IndexRemove(std::string_view key, std::string_view member) {
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  Entry::Ptr replaced;  // freed after unlocking
  base::WriterLock lock(&shard.Mu);
  auto it = shard.Indexes.find(k);
  if (it == shard.Indexes.end()) return base::Ok();
  const std::string_view text = it->Item->Text();
  if (std::optional<Member> m = FindMember(text, member)) {
    if (m->End - m->Begin == text.size()) {
      shard.Indexes.erase(it);
      return base::Ok();
    }
    Packed rest;
    Append(rest, text.substr(0, m->Begin));
    Append(rest, text.substr(m->End));
    replaced = Entry::MakeText(key, View(rest), it->Item->Expiration);
    it->Item.swap(replaced);
  }
  if (!pruneIndex(*it, clock_->NowSeconds())) shard.Indexes.erase(it);
  return base::Ok();
}

base::Result<std::vector<std::string>> Storage::IndexMembers(std::string_view key) {
  const HashedKey k(key);
  const Shard& shard = shardOf(k);
  std::vector<std::string> out;
  base::ReaderLock lock(&shard.Mu);
  auto it = shard.Indexes.find(k);
  if (it == shard.Indexes.end()) return out;
  const int64_t nowS = clock_->NowSeconds();
  ForEachMember(it->Item->Text(), [&](const Member& m) {
    if (!expiredAt(m.Expiration, nowS)) out.emplace_back(m.Name);
    return true;
  });
  return out;
}

}  // namespace veltra::storage::memory
