// The memory store's atomic take, conditional expiry and indexes.
#include <algorithm>
#include <utility>

#include "veltra/storage/memory/internal/memory.h"

namespace veltra::storage::memory::internal {
// Takes, extends and trims entries under conditions that are tested and acted on in one hold of
// the shard's writer lock, and keeps indexes, whose members each carry their own expiration
// second. The methods that change an index also prune its expired members, drop the index once it
// is empty, and bring the budget from the charge noted at the start to the one at the end.
// IndexAdd and IndexRenew are both putMember with a different flag. Apply runs a batch through
// these same methods one by one, each taking its own lock, so other threads can act between two
// writes of a batch.
base::Result<std::optional<Storage::Value>> Storage::GetDelete(std::string_view key) {
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  Map::node_type removed;  // freed after unlocking
  {
    base::WriterLock lock(&shard.Mu);
    auto it = shard.Data.find(k);
    if (it == shard.Data.end()) return std::nullopt;
    // The charge is read while the entry is still in the map; extracting the node then lets the
    // value be produced after the lock is released.
    refund(ChargeOf(*it->Item));
    removed = shard.Data.extract(it);
  }
  // An expired entry has been removed and refunded by now as well; the caller is just told there
  // was nothing.
  if (expired(removed.value().Item->Expiration)) return std::nullopt;
  return removed.value().Item->Value();
}

// Sets the expiration only while the live entry's text equals `expected`. The new second replaces
// the old one even when it is earlier.
base::Result<bool> Storage::ExpireIfHolds(std::string_view key, std::string_view expected,
                                          Duration expiration) {
  const int64_t second = expirationAfter(expiration);
  // Built before the lock is taken, so that copying the text does not lengthen the hold.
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

namespace {

// What the index at `it` of `indexes` is charged; none at the end.
template <typename Map, typename It>
size_t ChargeAt(const Map& indexes, const It& it) {
  return it != indexes.end() ? Storage::ChargeOf(*it->Item) : 0;
}

}  // namespace

// Adds or renews a member; true means the member is now in the index. With `onlyIfPresent` an
// absent member gives false and is not added. `members`, when given, is written only on success.
base::Result<bool> Storage::putMember(std::string_view key, std::string_view member,
                                      Duration expiration, bool onlyIfPresent, size_t* members) {
  // One clock reading serves both the member's new expiration and the prune. With the clock at 5.7
  // s and a duration of 0.5 s, the member's last live second is 6 and the prune works with second
  // 5.
  const int64_t now = clock_->NowNanos();
  const int64_t second =
      expiration.count() <= 0 ? 0 : core::adapter::LastLiveSecond(now, expiration);
  const int64_t nowS = platform::clock::Clock::FloorDiv(now, 1'000'000'000);
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  base::WriterLock lock(&shard.Mu);
  auto it = shard.Indexes.find(k);
  // Noted before the prune, since this is what the budget currently holds for the index; every
  // exit below settles against it.
  const size_t before = it != shard.Indexes.end() ? ChargeOf(*it->Item) : 0;
  // Prune answers false when no live member is left, and the index is then dropped. Expired
  // members are gone before Renew looks, so a renewal cannot bring one back.
  if (it != shard.Indexes.end() && !Index::Prune(it->Item, nowS)) {
    shard.Indexes.erase(it);
    it = shard.Indexes.end();
  }

  if (it != shard.Indexes.end() && it->Item->Renew(member, second)) {
    settle(before, ChargeAt(shard.Indexes, it));  // a renewal changes no size; the prune may have
    if (members != nullptr) *members = it->Item->Size();
    return true;
  }
  if (onlyIfPresent) {
    settle(before, ChargeAt(shard.Indexes, it));
    return false;
  }
  // A new member: it lands only when the budget has room for the most it
  // can add (the index made, its block copied or turned into a map, the
  // map grown to twice its room), taken first and what is left given back.
  const size_t pruned = ChargeAt(shard.Indexes, it);
  if (it == shard.Indexes.end())
    it = shard.Indexes.emplace(IndexSlot{Index::Make(key), k.Hash}).first;
  const Index& held = *it->Item;
  // An upper bound, not an estimate: the whole index when it was just made, the new member's own
  // cost, and then either the small index's growth with its members' strings, or the map's charge
  // once more for its doubling.
  const size_t most =
      (pruned == 0 ? ChargeOf(held) : 0) + AllocationCost(member.size() + 64) +
      (held.IsSmall() ? kSmallIndexGrowth + (Index::kMaxSmallMembers + 1) *
                                                StringHeapCost(std::max<size_t>(member.size(), 36))
                      : held.Charge());
  if (!charge(most)) {
    // Only an index made just above can be empty here, as a pruned one kept at least one live
    // member. It is removed again so that a refused add leaves no empty index.
    if (it->Item->Size() == 0) {
      shard.Indexes.erase(it);
      it = shard.Indexes.end();
    }
    settle(before, ChargeAt(shard.Indexes, it));
    return base::Fail(core::adapter::StorageFull());
  }
  // Put receives the slot's own pointer because it may replace the block, so `held` must not be
  // used from here on.
  Index::Put(it->Item, member, second);
  // The min keeps the unsigned subtraction from wrapping when the index ended up smaller; growth
  // is then 0 and the shrinkage is refunded below. Example: before 180, pruned 100, most 400,
  // final 250. Growth is 150, so 250 goes back, and settling 180 to 100 leaves a net change of
  // +70, which is 250 - 180.
  const size_t grown = ChargeOf(*it->Item) - std::min(ChargeOf(*it->Item), pruned);
  if (grown <= most) {
    refund(most - grown);
  } else {
    force(grown - most);
  }
  if (ChargeOf(*it->Item) < pruned) refund(pruned - ChargeOf(*it->Item));
  settle(before, pruned);
  // Prune left only live members.
  if (members != nullptr) *members = it->Item->Size();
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

// Removing from a missing index, like removing an absent member, is a success.
base::Status Storage::IndexRemove(std::string_view key, std::string_view member) {
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  base::WriterLock lock(&shard.Mu);
  auto it = shard.Indexes.find(k);
  if (it == shard.Indexes.end()) return base::Ok();
  const size_t before = ChargeOf(*it->Item);
  Index::Remove(it->Item, member);
  if (!Index::Prune(it->Item, clock_->NowSeconds())) {
    shard.Indexes.erase(it);
    refund(before);
    return base::Ok();
  }
  settle(before, ChargeOf(*it->Item));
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
  // The held size may include expired members, so it is an upper bound. Under the shared lock they
  // can only be skipped, not pruned.
  out.reserve(it->Item->Size());
  it->Item->ForEach([&](std::string_view member, int64_t expiration) {
    if (!expiredAt(expiration, nowS)) out.emplace_back(member);
  });
  return out;
}

// Removes the members that expire soonest until `keep` are left, and returns them. Expired members
// pruned on the way are not in the result. `spare` is never removed and takes one of the `keep`
// places if present; with `keep` 0 it still stays.
base::Result<std::vector<std::string>> Storage::IndexTrim(std::string_view key, size_t keep,
                                                          std::string_view spare) {
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  std::vector<std::string> removed;
  base::WriterLock lock(&shard.Mu);
  auto it = shard.Indexes.find(k);
  if (it == shard.Indexes.end()) return removed;
  const size_t before = ChargeOf(*it->Item);
  if (!Index::Prune(it->Item, clock_->NowSeconds())) {
    shard.Indexes.erase(it);
    refund(before);
    return removed;
  }
  const size_t size = it->Item->Size();
  if (size <= keep) {
    settle(before, ChargeOf(*it->Item));
    return removed;
  }
  // The members that expire first, a member that never expires last. Each
  // is copied: a view that ForEach hands out lives for its call only.
  std::vector<std::pair<uint64_t, std::string>> order;
  order.reserve(size);
  bool spared = false;
  it->Item->ForEach([&](std::string_view member, int64_t expiration) {
    if (!spare.empty() && member == spare) {
      spared = true;
      return;
    }
    order.emplace_back(expiration == 0 ? UINT64_MAX : static_cast<uint64_t>(expiration), member);
  });
  // With four live members, `spare` among them, and `keep` 2, `order` holds three and `keep` drops
  // to 1, so two are removed and `spare` plus one other remain.
  if (spared && keep > 0) --keep;
  if (order.size() <= keep) {
    settle(before, ChargeOf(*it->Item));
    return removed;
  }
  const size_t excess = order.size() - keep;
  // Puts the `excess` smallest pairs in front without sorting the rest; equal seconds are decided
  // by member name. `excess` is at least 1 here, so the subtraction cannot wrap.
  std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(excess - 1), order.end());
  removed.reserve(excess);
  for (size_t i = 0; i < excess; ++i) removed.push_back(std::move(order[i].second));
  for (const std::string& member : removed) Index::Remove(it->Item, member);
  if (it->Item->Size() == 0) {
    shard.Indexes.erase(it);
    refund(before);
    return removed;
  }
  settle(before, ChargeOf(*it->Item));
  return removed;
}

// Only ever lengthens a live entry's life. 0 stands for no expiry and so counts as later than any
// second: from 100, a new second of 100 is refused, while 101 or 0 is accepted.
base::Result<bool> Storage::ExpireIfLater(std::string_view key, Duration expiration) {
  const int64_t second = expirationAfter(expiration);
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  base::WriterLock lock(&shard.Mu);
  auto it = shard.Data.find(k);
  if (it == shard.Data.end() || expired(it->Item->Expiration)) return false;
  const int64_t now = it->Item->Expiration;
  if (now == 0 || (second != 0 && second <= now)) return false;
  it->Item->Expiration = second;
  return true;
}

// Gives one status per write, in order; a failed write does not stop those after it. Set payloads
// are moved out of `writes`.
std::vector<base::Status> Storage::Apply(std::span<core::adapter::Write> writes) {
  using Kind = core::adapter::Write::Kind;
  std::vector<base::Status> results;
  results.reserve(writes.size());
  auto unsupported = [](const Value& v) {
    return base::Status(
        base::Fail(base::ErrorCode::kInvalidArgument, "unsupported value kind: " + v.KindName()));
  };
  auto into = [](const core::adapter::Write& w) -> Value& {
    // A read without `Into` is a caller's fault and ends the batch by exception, with the earlier
    // writes already carried out.
    if (w.Into == nullptr) throw base::Fault("storage Apply: a read without a place for its value");
    return *w.Into;
  };
  for (core::adapter::Write& w : writes) {
    const std::string* member = w.Payload.Text();
    switch (w.Op) {
      case Kind::kSet:
        results.push_back(Set(w.Key, std::move(w.Payload), w.Expiration));
        break;
      case Kind::kDelete:
        results.push_back(Delete(w.Key));
        break;
      case Kind::kIndexAdd: {
        if (member == nullptr) {
          results.push_back(unsupported(w.Payload));
          break;
        }
        size_t members = 0;
        base::Result<bool> put = putMember(w.Key, *member, w.Expiration, false, &members);
        // A failed add reports 0 members, as putMember leaves its count unwritten then.
        if (w.Members != nullptr) *w.Members = put ? members : 0;
        results.push_back(put ? base::Ok() : base::Status(base::Fail(std::move(put.error()))));
        break;
      }
      case Kind::kIndexRemove:
        results.push_back(member == nullptr ? unsupported(w.Payload) : IndexRemove(w.Key, *member));
        break;
      case Kind::kGet: {
        Value& out = into(w);
        base::Result<Value> got = Get(w.Key);
        // A missing or expired key is not an error in a batch: the place is overwritten with an
        // empty Value and the status is Ok.
        out = got ? std::move(*got) : Value();
        results.push_back(base::Ok());
        break;
      }
      case Kind::kGetDelete: {
        Value& out = into(w);
        base::Result<std::optional<Value>> taken = GetDelete(w.Key);  // never fails
        out = taken && taken->has_value() ? std::move(**taken) : Value();
        results.push_back(base::Ok());
        break;
      }
    }
  }
  return results;
}

}  // namespace veltra::storage::memory::internal
