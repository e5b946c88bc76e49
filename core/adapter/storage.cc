/*
 * Implements the storage contract's defaults on top of the operations a store must supply,
 * together with the shared error constructors and the expiry arithmetic. Apply sits at the top: it
 * turns each write of a batch into a call of the matching virtual operation, and its reads go
 * through Lookup or GetDelete, whose defaults rest on Get. The kind of an error steers these
 * paths: kNotFound becomes an ordinary "nothing there" answer, while other kinds are passed on.
 * Nothing is kept between calls, so a default made of two store calls leaves a gap in which
 * another caller can act.
 */
#include "veltra/core/adapter/storage.h"

#include <string>
#include <utility>

#include "veltra/platform/clock/clock.h"

namespace veltra::core::adapter {

int64_t LastLiveSecond(int64_t nowNanos, Duration d) {
  // Whole seconds and the two fractions added apart, so that no sum
  // overflows: both whole parts are below 2^63 / 1e9 and the fractions add
  // up to less than two seconds.
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  // Rounding down keeps nowFrac within 0 to 999,999,999 for readings before 1970 too: -0.5 s gives
  // nowS -1 and nowFrac 500,000,000, where truncation would give a negative fraction.
  const int64_t nowS = platform::clock::Clock::FloorDiv(nowNanos, kNanosPerSecond);
  const int64_t nowFrac = nowNanos - nowS * kNanosPerSecond;
  const int64_t dS = d.count() / kNanosPerSecond;
  // Plain division is enough here because `d` is positive by contract, so dFrac is not negative
  // and the carry below is at most one second.
  const int64_t dFrac = d.count() % kNanosPerSecond;
  // With now = 1.7 s and d = 0.6 s the fractions add up to 1.3 s, so the result is 1 + 0 + 1 = 2,
  // the floor of 2.3.
  return nowS + dS + (nowFrac + dFrac >= kNanosPerSecond ? 1 : 0);
}

base::Error KeyNotFound(std::string_view key) {
  std::string text = "key not found: ";
  text.append(key);
  return base::Error(base::ErrorCode::kNotFound, std::move(text));
}

base::Error NotSupported(std::string_view operation) {
  std::string text(operation);
  text.append(" not supported by this store");
  return base::Error(base::ErrorCode::kNotSupported, std::move(text));
}

bool IsNotSupported(const base::Error& e) { return e.Code() == base::ErrorCode::kNotSupported; }

// Built from the older operations, for stores that predate these: correct
// for one caller at a time, not atomic under races.
base::Result<std::optional<Value>> Storage::GetDelete(std::string_view key) {
  base::Result<Value> got = Get(key);
  if (!got) {
    if (IsMissingKey(got.error())) return std::nullopt;
    return base::Fail(std::move(got.error()));
  }
  // The value is handed out only once Delete has succeeded; if it fails, the caller gets the error
  // and not a value that may still be stored.
  if (base::Status st = Delete(key); !st) return base::Fail(std::move(st.error()));
  return std::optional<Value>(std::move(*got));
}

base::Result<bool> Storage::ExpireIfHolds(std::string_view key, std::string_view expected,
                                          Duration expiration) {
  base::Result<Value> got = Get(key);
  if (!got) {
    if (IsMissingKey(got.error())) return false;
    return base::Fail(std::move(got.error()));
  }
  const std::string* text = got->Text();
  // A value that is not text has no text to compare and counts as a mismatch, not as an error.
  if (text == nullptr || *text != expected) return false;
  if (base::Status st = Expire(key, expiration); !st) {
    // The entry can end between Get and Expire; that gives the same false as a key missing from
    // the start.
    if (IsMissingKey(st.error())) return false;
    return base::Fail(std::move(st.error()));
  }
  return true;
}

// Indexes have no form in the older operations: a store without them
// refuses clearly.
base::Status Storage::IndexAdd(std::string_view, std::string_view, Duration) {
  return base::Fail(NotSupported("IndexAdd"));
}
base::Result<bool> Storage::IndexRenew(std::string_view, std::string_view, Duration) {
  return base::Fail(NotSupported("IndexRenew"));
}
base::Status Storage::IndexRemove(std::string_view, std::string_view) {
  return base::Fail(NotSupported("IndexRemove"));
}
base::Result<std::vector<std::string>> Storage::IndexMembers(std::string_view) {
  return base::Fail(NotSupported("IndexMembers"));
}
bool IsMissingKey(const base::Error& e) { return e.Code() == base::ErrorCode::kNotFound; }

base::Error StorageFull() { return base::Error(base::ErrorCode::kFull, std::string(kStorageFull)); }

base::Status Storage::Sync(std::string_view) { return base::Ok(); }

base::Status Storage::SyncKeys(std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    // Stops at the first failure, so the keys after it are not synced. An empty span succeeds.
    if (base::Status st = Sync(key); !st) return st;
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> Storage::IndexTrim(std::string_view, size_t,
                                                          std::string_view) {
  return base::Fail(NotSupported("IndexTrim"));
}

// Built from TTL and Expire: correct for one caller at a time.
base::Result<bool> Storage::ExpireIfLater(std::string_view key, Duration expiration) {
  base::Result<Duration> left = TTL(key);
  if (!left) {
    if (IsMissingKey(left.error())) return false;
    return base::Fail(std::move(left.error()));
  }
  // Must come before the comparison below: kNoExpiry is -1 ns, so a 100 s expiration would look
  // later than it and give a permanent entry an end.
  if (*left == kNoExpiry) return false;
  // With 60 s left, 30 s and 60 s answer false and 90 s goes on to Expire. Zero or less means
  // permanent, so it skips the comparison, which would otherwise refuse it as the shorter time.
  if (expiration.count() > 0 && expiration <= *left) return false;
  if (base::Status st = Expire(key, expiration); !st) {
    if (IsMissingKey(st.error())) return false;
    return base::Fail(std::move(st.error()));
  }
  return true;
}

base::Result<bool> Storage::SetIfExists(std::string_view key, Value value, Duration expiration) {
  base::Result<std::optional<Value>> held = Lookup(key);
  // Lookup keeps "missing" apart from "could not answer", so a store that is down yields an error
  // here and nothing is written.
  if (!held) return base::Fail(std::move(held.error()));
  if (!held->has_value()) return false;
  if (auto st = Set(key, std::move(value), expiration); !st) return base::Fail(st.error());
  return true;
}

base::Result<std::optional<Value>> Storage::Lookup(std::string_view key) {
  base::Result<Value> value = Get(key);
  if (!value) {
    if (IsMissingKey(value.error())) return std::nullopt;
    return base::Fail(std::move(value.error()));
  }
  return std::optional<Value>(std::move(*value));
}

namespace {

// The kIndexAdd write of a batch, made with IndexAdd.
base::Status AddMember(Storage& store, const Write& w) {
  const std::string* member = w.Payload.Text();
  // A member has to be text; any other payload fails this one write before the store is called,
  // and the batch goes on.
  if (member == nullptr) {
    return base::Fail(base::Error(base::ErrorCode::kInvalidArgument,
                                  "unsupported value kind: " + w.Payload.KindName()));
  }
  return store.IndexAdd(w.Key, *member, w.Expiration);
}

// The kIndexRemove write of a batch, made with IndexRemove.
base::Status RemoveMember(Storage& store, const Write& w) {
  const std::string* member = w.Payload.Text();
  if (member == nullptr) {
    return base::Fail(base::ErrorCode::kInvalidArgument,
                      "unsupported value kind: " + w.Payload.KindName());
  }
  return store.IndexRemove(w.Key, *member);
}

// Puts what a read of a batch found into its `Into`.
base::Status Deliver(const Write& w, base::Result<std::optional<Value>> found) {
  // The throw leaves Apply at once: the writes after this one are not made and the statuses
  // collected so far are lost.
  if (w.Into == nullptr) throw base::Fault("storage Apply: a read without a place for its value");
  // On failure `*Into` keeps its old content, so the status has to be read before the value.
  if (!found) return base::Fail(std::move(found.error()));
  *w.Into = found->has_value() ? std::move(**found) : Value();
  return base::Ok();
}

}  // namespace

std::vector<base::Status> Storage::Apply(std::span<Write> writes) {
  std::vector<base::Status> results;
  results.reserve(writes.size());
  for (Write& w : writes) {
    // Each case pushes exactly one status, which keeps results[i] belonging to writes[i]; a new
    // kind needs a case that does the same. As the writes run in order, a kGet after a kSet of the
    // same key reads the new value.
    switch (w.Op) {
      case Write::Kind::kSet:
        // Moves the payload out of the caller's batch, so the same span cannot be applied a second
        // time as it is.
        results.push_back(Set(w.Key, std::move(w.Payload), w.Expiration));
        break;
      case Write::Kind::kDelete:
        results.push_back(Delete(w.Key));
        break;
      case Write::Kind::kIndexAdd:
        results.push_back(AddMember(*this, w));
        // IndexAdd reports no member count, so 0 ("cannot tell") is stored whether the add
        // succeeded or failed.
        if (w.Members != nullptr) *w.Members = 0;
        break;
      case Write::Kind::kIndexRemove:
        results.push_back(RemoveMember(*this, w));
        break;
      case Write::Kind::kGet:
        results.push_back(Deliver(w, Lookup(w.Key)));
        break;
      case Write::Kind::kGetDelete:
        results.push_back(Deliver(w, GetDelete(w.Key)));
        break;
    }
  }
  return results;
}

}  // namespace veltra::core::adapter
