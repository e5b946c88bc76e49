#include "veltra/storage/redis/redis.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "veltra/core/adapter/glob.h"
#include "veltra/storage/redis/internal/connection.h"
#include "veltra/storage/redis/internal/index_put.h"
#include "veltra/storage/redis/internal/key_prefix.h"
#include "veltra/storage/redis/internal/node.h"
#include "veltra/storage/redis/internal/reply.h"
#include "veltra/storage/redis/internal/waiter.h"

namespace veltra::storage::redis {
namespace {

using internal::Command;
using internal::Outcome;
using internal::ReplyText;
using internal::Unavailable;

// A hint to the server for how much work one SCAN call does, not a page size: pages may be larger,
// smaller or empty.
constexpr size_t kScanCount = 1000;
// The upper bound Open accepts; its error text spells out the same 64, so the two must change
// together.
constexpr size_t kMaxConnections = 64;

// Decimal text of an integer in a caller-owned buffer.
struct Decimal {
  Decimal() = default;
  explicit Decimal(int64_t v) { Size = std::to_chars(Buf, Buf + sizeof Buf, v).ptr - Buf; }
  // The view points into this object's own Buf, so it must not outlive the object or be taken from
  // a temporary that is then copied.
  std::string_view View() const { return {Buf, Size}; }
  char Buf[24];
  size_t Size = 0;
};

using internal::ServerError;
using internal::Unexpected;

// The first reply of a submission, with an error reply turned into an error.
base::Result<const redisReply*> First(const Outcome& o) {
  if (!o) return base::Fail(o.error());
  // The pointer returned below refers to a reply the outcome only views, so decoders copy what
  // they need before they return.
  const redisReply& r = *o->front();
  if (r.type == REDIS_REPLY_ERROR) return base::Fail(ServerError(r));
  return &r;
}

// --- What each reply means.

base::Status SetReply(const redisReply& r) {
  if (r.type == REDIS_REPLY_ERROR) return base::Fail(ServerError(r));
  if (r.type != REDIS_REPLY_STATUS) return base::Fail(Unexpected("SET", r));
  return base::Ok();
}

// The number of keys removed is ignored, so deleting a missing key succeeds.
base::Status DeleteReply(const redisReply& r) {
  if (r.type == REDIS_REPLY_ERROR) return base::Fail(ServerError(r));
  return base::Ok();
}

base::Status DecodeSet(const Outcome& o) {
  if (!o) return base::Fail(o.error());
  return SetReply(*o->front());
}

base::Result<bool> DecodeSetIfExists(const Outcome& o) {
  auto r = First(o);
  if (!r) return base::Fail(r.error());
  // With XX the server answers nil when the key does not exist and nothing was written; that is
  // false, not an error.
  if ((*r)->type == REDIS_REPLY_NIL) return false;
  if ((*r)->type != REDIS_REPLY_STATUS) return base::Fail(Unexpected("SET", **r));
  return true;
}

base::Result<core::adapter::Value> DecodeGet(std::string_view key, const Outcome& o) {
  auto r = First(o);
  if (!r) return base::Fail(r.error());
  const redisReply& reply = **r;
  if (reply.type == REDIS_REPLY_NIL) return base::Fail(core::adapter::KeyNotFound(key));
  if (reply.type != REDIS_REPLY_STRING) return base::Fail(Unexpected("GET", reply));
  return core::adapter::Value(std::string(reply.str, reply.len));
}

base::Result<std::optional<core::adapter::Value>> DecodeLookup(const Outcome& o) {
  auto r = First(o);
  if (!r) return base::Fail(r.error());
  const redisReply& reply = **r;
  if (reply.type == REDIS_REPLY_NIL) return std::nullopt;
  if (reply.type != REDIS_REPLY_STRING) return base::Fail(Unexpected("GET", reply));
  return std::optional<core::adapter::Value>(std::string(reply.str, reply.len));
}

base::Status DecodeDelete(const Outcome& o) {
  if (!o) return base::Fail(o.error());
  return DeleteReply(*o->front());
}

// Has no way to report a failure: an unavailable server, an error reply and a missing key all give
// false.
bool DecodeExists(const Outcome& o) {
  auto r = First(o);
  return r && (*r)->type == REDIS_REPLY_INTEGER && (*r)->integer > 0;
}

base::Status DecodeExpireAt(std::string_view key, const Outcome& o) {
  auto r = First(o);
  if (!r) return base::Fail(r.error());
  if ((*r)->type != REDIS_REPLY_INTEGER) return base::Fail(Unexpected("PEXPIREAT", **r));
  // PEXPIREAT answers 1 when it set the time and 0 when there is no such key.
  if ((*r)->integer == 0) return base::Fail(core::adapter::KeyNotFound(key));
  return base::Ok();
}

// MULTI, EXISTS, PERSIST, EXEC: PERSIST answers 0 both for a missing key and
// for one without expiry; EXISTS in the same transaction tells them apart.
base::Status DecodePersist(std::string_view key, const Outcome& o) {
  if (!o) return base::Fail(o.error());
  // All four replies are searched, because a command refused while the transaction is queued fails
  // before EXEC, and the first error names the cause where EXEC's own would only say that the
  // transaction was aborted.
  for (const internal::Reply& r : *o) {
    if (r->type == REDIS_REPLY_ERROR) return base::Fail(ServerError(*r));
  }
  // The replies before this one are OK and two times QUEUED; the answers to EXISTS and PERSIST are
  // the two elements of EXEC's array, in that order. With [1, 0] the key exists without an expiry,
  // which succeeds; with [0, 0] it is missing.
  const redisReply& result = *o->back();
  if (result.type != REDIS_REPLY_ARRAY || result.elements != 2 ||
      result.element[0]->type != REDIS_REPLY_INTEGER) {
    return base::Fail(Unexpected("EXEC", result));
  }
  if (result.element[0]->integer == 0) return base::Fail(core::adapter::KeyNotFound(key));
  return base::Ok();
}

base::Result<core::adapter::Duration> DecodeTtl(std::string_view key, const Outcome& o) {
  auto r = First(o);
  if (!r) return base::Fail(r.error());
  if ((*r)->type != REDIS_REPLY_INTEGER) return base::Fail(Unexpected("PTTL", **r));
  const long long ms = (*r)->integer;
  if (ms == -2) return base::Fail(core::adapter::KeyNotFound(key));
  // -2 means no such key and -1 a key without expiry, so the test for -2 has to come first.
  if (ms < 0) return core::adapter::Storage::kNoExpiry;
  // A key in its last millisecond reads 0; it is still live.
  return std::chrono::duration_cast<core::adapter::Duration>(
      std::chrono::milliseconds(std::max(ms, 1LL)));
}

base::Status DecodePing(const Outcome& o) {
  auto r = First(o);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// --- The commands.

// SET key value [XX] [PXAT at]; refuses values that are not text.
class SetCommand {
 public:
  SetCommand(std::string_view key, const core::adapter::Value& value, int64_t atMillis,
             bool onlyIfExists) {
    const std::string* text = value.Text();
    if (text == nullptr) {
      // A refused value leaves n_ at 0, so callers must check Refused before they use AsCommand.
      refused_ = "unsupported value kind: " + value.KindName();
      return;
    }
    args_[0] = "SET";
    args_[1] = key;
    args_[2] = *text;
    n_ = 3;
    if (onlyIfExists) args_[n_++] = "XX";
    // 0 stands for no expiry. With XX and an expiry all six places of args_ are used: SET, key,
    // value, XX, PXAT, time.
    if (atMillis > 0) {
      at_ = Decimal(atMillis);
      args_[n_++] = "PXAT";
      args_[n_++] = at_.View();
    }
  }
  // A copy's args_ would still point into the at_ of the original, so copies are ruled out and
  // Batch holds these objects by pointer.
  SetCommand(const SetCommand&) = delete;
  SetCommand& operator=(const SetCommand&) = delete;

  // The reason the value cannot be sent, if any.
  const std::optional<std::string>& Refused() const { return refused_; }
  Command AsCommand() const { return Command(args_.data(), n_); }

 private:
  std::array<std::string_view, 6> args_;
  size_t n_ = 0;
  Decimal at_;
  std::optional<std::string> refused_;
};

// The most keys one MGET of a batch reads: Redis answers a few hundred
// keys in one command for far less than as many GETs, and a command that
// long still holds the server only for tens of microseconds.
constexpr size_t kMaxMultiGet = 128;

// The commands of one `Apply` batch; writes that cannot be sent are
// answered without a command. A kIndexAdd goes as a plain IndexAddGroup
// when `plainIndex`, else it runs the index script by its SHA1 when
// `indexSha` is given, by its text otherwise. kIndexRemove and kGetDelete
// are one ZREM or GETDEL each; kGet is one GET, or, when `multiGet` (all
// keys on one server), consecutive kGets are read together by MGETs of at
// most kMaxMultiGet keys, each MGET one unit of the batch.
struct Batch {
  using Kind = core::adapter::Write::Kind;
  Batch(std::span<const core::adapter::Write> writes, std::string_view prefix, int64_t nowNanos,
        bool plainIndex, std::string_view indexSha, bool multiGet) {
    // The server's names of the keys; reserved first, so the views stay.
    if (!prefix.empty()) {
      PrefixedKeys.reserve(writes.size());
      for (const core::adapter::Write& w : writes) {
        PrefixedKeys.emplace_back(prefix).append(w.Key);
      }
    }
    auto key = [&](size_t i) -> std::string_view {
      return prefix.empty() ? writes[i].Key : std::string_view(PrefixedKeys[i]);
    };
    Sets.reserve(writes.size());
    Commands.reserve(writes.size() + internal::IndexAddGroup::kMaxCommands);
    Results.resize(writes.size());
    Slots.resize(writes.size(), kNone);
    Counts.resize(writes.size(), 1);
    Kinds.resize(writes.size());
    Outs.resize(writes.size());
    Keys.resize(writes.size());
    Elements.resize(writes.size(), kNone);
    size_t reads = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
      const core::adapter::Write& w = writes[i];
      Kinds[i] = w.Op;
      Keys[i] = key(i);
      Outs[i] = {w.Into, w.Members};
      if (w.Op == Kind::kDelete || w.Op == Kind::kGet || w.Op == Kind::kGetDelete) {
        if (w.Op != Kind::kDelete && w.Into == nullptr) {
          throw base::Fault("storage Apply: a read without a place for its value");
        }
        if (multiGet && w.Op == Kind::kGet) {
          ++reads;
          continue;
        }
        const std::string_view name = w.Op == Kind::kDelete ? "DEL"
                                      : w.Op == Kind::kGet  ? "GET"
                                                            : "GETDEL";
        Plain.push_back({name, key(i)});
        continue;
      }
      if (w.Op == Kind::kIndexAdd || w.Op == Kind::kIndexRemove) {
        const std::string* member = w.Payload.Text();
        if (member == nullptr) {
          Results[i] = base::Fail(base::ErrorCode::kInvalidArgument,
                                  "unsupported value kind: " + w.Payload.KindName());
          continue;
        }
        if (w.Op == Kind::kIndexRemove) {
          Removes.push_back({"ZREM", key(i), *member});
        } else if (plainIndex) {
          Groups.emplace_back(
              std::make_unique<internal::IndexAddGroup>(key(i), *member, w.Expiration, nowNanos));
        } else {
          Indexes.emplace_back(std::make_unique<internal::IndexPut>(key(i), *member, w.Expiration,
                                                                    nowNanos, false, indexSha));
        }
        continue;
      }
      const int64_t at =
          w.Expiration.count() > 0 ? Storage::ExpiryMillis(nowNanos, w.Expiration) : 0;
      Sets.emplace_back(std::make_unique<SetCommand>(key(i), w.Payload, at, false));
      if (Sets.back()->Refused())
        Results[i] = base::Fail(base::ErrorCode::kInvalidArgument, *Sets.back()->Refused());
    }
    // Each MGET's name and keys, in place: reserved for the most they can
    // take (a name per read at worst), so the commands' views stay.
    MultiGets.reserve(2 * reads);
    // Commands in the order of the writes; `Plain`, `Removes`, `Sets`,
    // `Indexes` and `Groups` no longer grow.
    size_t d = 0, z = 0, s = 0, x = 0, g = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
      switch (Kinds[i]) {
        case Kind::kGet:
          if (multiGet) {
            const size_t first = MultiGets.size();
            MultiGets.push_back("MGET");
            size_t n = 0;
            for (; n < kMaxMultiGet && i + n < writes.size() && Kinds[i + n] == Kind::kGet; ++n) {
              MultiGets.push_back(Keys[i + n]);
              Slots[i + n] = Commands.size();
              Elements[i + n] = n;
            }
            Commands.push_back(Command(MultiGets.data() + first, n + 1));
            i += n - 1;
            continue;
          }
          [[fallthrough]];
        case Kind::kDelete:
        case Kind::kGetDelete:
          Slots[i] = Commands.size();
          Commands.push_back(Command(Plain[d++]));
          continue;
        case Kind::kIndexRemove:
          if (!Results[i]) continue;
          Slots[i] = Commands.size();
          Commands.push_back(Command(Removes[z++]));
          continue;
        case Kind::kIndexAdd:
          if (!Results[i]) continue;
          Slots[i] = Commands.size();
          if (plainIndex) {
            const std::span<const Command> group = Groups[g++]->Commands();
            Counts[i] = group.size();
            Commands.insert(Commands.end(), group.begin(), group.end());
          } else {
            Commands.push_back(Indexes[x++]->AsCommand());
          }
          continue;
        case Kind::kSet: {
          const SetCommand& set = *Sets[s++];
          if (set.Refused()) continue;
          Slots[i] = Commands.size();
          Commands.push_back(set.AsCommand());
          continue;
        }
      }
    }
  }

  // Where a write's answer beyond its status goes.
  struct Out {
    core::adapter::Value* Into = nullptr;
    size_t* Members = nullptr;
  };

  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Whether write `i` is answered by a unit of its own: it sent commands
  // and is not a later key of an MGET.
  static bool OpensUnit(const std::vector<size_t>& slots, const std::vector<size_t>& elements,
                        size_t i) {
    return slots[i] != kNone && (elements[i] == kNone || elements[i] == 0);
  }
  // The units of the batch, in order: each write that sends commands, an
  // MGET for all the reads it holds.
  std::vector<internal::Unit> Units() const {
    std::vector<internal::Unit> units;
    units.reserve(Slots.size());
    for (size_t i = 0; i < Slots.size(); ++i) {
      if (OpensUnit(Slots, Elements, i)) units.push_back({Keys[i], Slots[i], Counts[i]});
    }
    return units;
  }
  std::vector<std::string_view> Keys;     // the server's name of each write's key
  std::vector<std::string> PrefixedKeys;  // with a key prefix only
  std::vector<std::unique_ptr<SetCommand>> Sets;
  std::vector<std::array<std::string_view, 2>> Plain;
  std::vector<std::string_view> MultiGets;
  std::vector<std::array<std::string_view, 3>> Removes;
  std::vector<std::unique_ptr<internal::IndexPut>> Indexes;
  std::vector<std::unique_ptr<internal::IndexAddGroup>> Groups;
  std::vector<Command> Commands;
  std::vector<size_t> Slots;     // the first command of each write, or kNone
  std::vector<size_t> Counts;    // how many commands each write sent
  std::vector<size_t> Elements;  // a read's place in its MGET, or kNone
  std::vector<base::Status> Results;
  std::vector<Kind> Kinds;
  std::vector<Out> Outs;
};

// The answer of a GET or GETDEL of a batch, into `out`.
base::Status ReadReply(std::string_view command, const redisReply& r, core::adapter::Value& out) {
  if (r.type == REDIS_REPLY_ERROR) return base::Fail(ServerError(r));
  if (r.type == REDIS_REPLY_NIL) {
    out = core::adapter::Value();
    return base::Ok();
  }
  if (r.type != REDIS_REPLY_STRING) return base::Fail(Unexpected(command, r));
  out = core::adapter::Value(std::string(r.str, r.len));
  return base::Ok();
}

// The answer of the read at `element` of an MGET, into `out`. An error
// reply, or one that is no array of a value (or nil) per key, fails every
// read of the MGET.
base::Status MultiGetReply(const redisReply& r, size_t element, core::adapter::Value& out) {
  if (r.type == REDIS_REPLY_ERROR) return base::Fail(ServerError(r));
  if (r.type != REDIS_REPLY_ARRAY || element >= r.elements) {
    return base::Fail(Unexpected("MGET", r));
  }
  const redisReply& value = *r.element[element];
  if (value.type != REDIS_REPLY_NIL && value.type != REDIS_REPLY_STRING) {
    return base::Fail(Unexpected("MGET", value));
  }
  return ReadReply("MGET", value, out);
}

// Fills the results of the writes that were sent, and their outputs, from
// the outcome of each one's unit (`perUnit`, in the order of the writes that
// sent commands). A kIndexAdd whose script the server did not hold, or whose plain group it
// does not know (a server before Redis 7), is marked in `again` and left for
// the caller; `*old` is set for the latter.
std::vector<base::Status> DecodeBatch(
    std::vector<base::Status> results, const std::vector<size_t>& slots,
    const std::vector<size_t>& counts, const std::vector<Batch::Kind>& kinds,
    const std::vector<Batch::Out>& outs, const std::vector<size_t>& elements,
    std::span<const Outcome> perUnit, std::vector<size_t>* again, bool* old) {
  size_t unit = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (slots[i] == Batch::kNone) continue;
    // The later reads of an MGET share the unit of its first.
    const Outcome& o = perUnit[Batch::OpensUnit(slots, elements, i) ? unit++ : unit - 1];
    if (!o) {
      results[i] = base::Fail(o.error());
      continue;
    }
    const redisReply& r = *o->front();
    switch (kinds[i]) {
      case Batch::Kind::kSet:
        results[i] = SetReply(r);
        break;
      case Batch::Kind::kDelete:
      case Batch::Kind::kIndexRemove:
        results[i] = DeleteReply(r);
        break;
      case Batch::Kind::kGet:
        results[i] = elements[i] == Batch::kNone ? ReadReply("GET", r, *outs[i].Into)
                                                 : MultiGetReply(r, elements[i], *outs[i].Into);
        break;
      case Batch::Kind::kGetDelete:
        results[i] = ReadReply("GETDEL", r, *outs[i].Into);
        break;
      case Batch::Kind::kIndexAdd:
        if (counts[i] > 1) {
          bool unknown = false;
          results[i] = internal::IndexAddGroupReply(*o, &unknown, outs[i].Members);
          if (unknown) {
            *old = true;
            if (again != nullptr) again->push_back(i);
          }
          break;
        }
        if (again != nullptr && internal::IsNoScript(r)) {
          again->push_back(i);
          break;
        }
        if (auto wrote = internal::IndexPutReply(r, outs[i].Members); !wrote) {
          results[i] = base::Fail(std::move(wrote.error()));
        } else {
          results[i] = base::Ok();
        }
        break;
    }
  }
  return results;
}

// The replies of a batch, taken off the I/O thread that read them: the
// caller's thread reads them (and frees them), so that a long batch holds
// up the connection's other submissions no longer than its reading took.
struct TakenReplies {
  std::vector<internal::Reply> Replies;
  std::vector<Outcome> PerUnit;  // views into Replies, or each unit's failure
};

TakenReplies Take(std::span<Outcome> perUnit) {
  TakenReplies taken;
  size_t n = 0;
  for (const Outcome& o : perUnit) n += o ? o->size() : 0;
  taken.Replies.reserve(n);  // so the views stay where they point
  taken.PerUnit.reserve(perUnit.size());
  for (Outcome& o : perUnit) {
    if (!o) {
      taken.PerUnit.push_back(Outcome(base::Fail(o.error())));
      continue;
    }
    const size_t first = taken.Replies.size();
    for (internal::Reply& r : *o) taken.Replies.push_back(std::move(r));
    taken.PerUnit.push_back(Outcome(std::span(taken.Replies).subspan(first, o->size())));
  }
  return taken;
}

// Sends `commands` (for the slot of `key`) and calls `done` with what
// `decode` makes of the outcome (on the I/O thread).
template <typename Decode, typename Done>
void CallAsync(internal::Sender& sender, std::string_view key, std::span<const Command> commands,
               Decode decode, Done done) {
  sender.Send(
      key, commands,
      [decode = std::move(decode), done = std::move(done)](Outcome o) mutable { done(decode(o)); });
}

// The same, waiting for the answer: the synchronous operations.
template <typename Decode>
auto Call(internal::Sender& sender, std::string_view key, std::span<const Command> commands,
          Decode decode) {
  using R = decltype(decode(std::declval<const Outcome&>()));
  if (internal::Connection::OnIoThread()) {
    return decode(Outcome(base::Fail(Unavailable("synchronous call on a redis i/o thread"))));
  }
  internal::Waiter<R> waiter;
  CallAsync(sender, key, commands, std::ref(decode), [&waiter](R r) { waiter.Set(std::move(r)); });
  return waiter.Wait();
}

// Sends a batch and takes its replies once answered.
TakenReplies SendAndTake(internal::Sender& sender, std::span<const Command> commands,
                         std::span<const internal::Unit> units) {
  internal::Waiter<TakenReplies> waiter;
  sender.SendBatch(commands, units,
                   [&waiter](std::span<Outcome> perUnit) { waiter.Set(Take(perUnit)); });
  return waiter.Wait();
}

// Sends a batch of reads, taking the replies as each unit is answered.
TakenReplies ReadInTurn(internal::Sender& sender, std::span<const Command> commands,
                        std::span<const internal::Unit> units) {
  // One unit (an MGET) at a time: between them the server serves its other
  // clients, who never wait for more than one. A failure fails the rest
  // unsent.
  TakenReplies taken;
  size_t n = 0;
  for (const internal::Unit& u : units) n += u.Count;
  taken.Replies.reserve(n);  // so the views stay where they point
  taken.PerUnit.reserve(units.size());
  std::optional<base::Error> failed;
  for (const internal::Unit& u : units) {
    if (failed) {
      taken.PerUnit.push_back(Outcome(base::Fail(*failed)));
      continue;
    }
    const size_t first = taken.Replies.size();
    base::Status st = Call(sender, u.Key, commands.subspan(u.First, u.Count),
                           [&taken](const Outcome& o) -> base::Status {
                             if (!o) return base::Fail(o.error());
                             for (internal::Reply& r : *o) taken.Replies.push_back(std::move(r));
                             return base::Ok();
                           });
    if (!st || taken.Replies.size() - first != u.Count) {
      failed = st ? Unavailable("unexpected number of replies") : st.error();
      taken.Replies.resize(first);
      taken.PerUnit.push_back(Outcome(base::Fail(*failed)));
      continue;
    }
    taken.PerUnit.push_back(Outcome(std::span(taken.Replies).subspan(first, u.Count)));
  }
  return taken;
}

// Whether a batch only reads, and so many keys that it goes on the
// connection of long reads.
bool IsBulkRead(std::span<const core::adapter::Write> writes) {
  return writes.size() >= Storage::kBulkReads &&
         std::all_of(writes.begin(), writes.end(), [](const core::adapter::Write& w) {
           return w.Op == core::adapter::Write::Kind::kGet;
         });
}

}  // namespace

// With a last live second of 1700 the result is 1701000 ms. The lower bound of 1 keeps a time at
// or before the epoch positive: SetCommand reads 0 or less as no expiry and would otherwise keep
// the key for good.
int64_t Storage::ExpiryMillis(int64_t nowNanos, Duration d) {
  // The entry is live through its last second and gone from the next one on.
  return std::max<int64_t>((core::adapter::LastLiveSecond(nowNanos, d) + 1) * 1000, 1);
}

Storage::Storage(const Options& options)
    : scope_(options.Scope),
      prefix_(options.KeyPrefix),
      prefixGlob_(internal::EscapeGlob(options.KeyPrefix)),
      clock_(options.Clock ? options.Clock : platform::clock::SystemClock()),
      plainIndex_(!options.IndexByScript),
      own_(std::make_unique<internal::NodeSender>(std::make_shared<internal::Node>(options))) {
  sender_ = own_.get();
  // On the store's own I/O threads (no thread more, none more to wake),
  // from its last one.
  if (const std::shared_ptr<internal::IoThreads>& threads = own_->Server().Threads()) {
    bulk_ = std::make_unique<internal::NodeSender>(
        std::make_shared<internal::Node>(options, threads, threads->size() - 1));
  }
}

Storage::Storage(const Options& options, internal::Sender& sender)
    : scope_(options.Scope),
      prefix_(options.KeyPrefix),
      prefixGlob_(internal::EscapeGlob(options.KeyPrefix)),
      clock_(options.Clock ? options.Clock : platform::clock::SystemClock()),
      plainIndex_(!options.IndexByScript),
      sender_(&sender) {}

Storage::~Storage() = default;

base::Status Storage::Set(std::string_view key, Value value, Duration expiration) {
  const internal::ServerKey k(prefix_, key);
  const SetCommand set(k.View(), value,
                       expiration.count() > 0 ? ExpiryMillis(nowNanos(), expiration) : 0, false);
  if (set.Refused()) return base::Fail(base::ErrorCode::kInvalidArgument, *set.Refused());
  const Command c = set.AsCommand();
  return Call(*sender_, k.View(), std::span(&c, 1), DecodeSet);
}

void Storage::SetAsync(std::string_view key, const Value& value, Duration expiration,
                       Callback<base::Status> done) {
  const internal::ServerKey k(prefix_, key);
  const SetCommand set(k.View(), value,
                       expiration.count() > 0 ? ExpiryMillis(nowNanos(), expiration) : 0, false);
  if (set.Refused()) {
    done(base::Fail(base::ErrorCode::kInvalidArgument, *set.Refused()));
    return;
  }
  const Command c = set.AsCommand();
  CallAsync(*sender_, k.View(), std::span(&c, 1), DecodeSet, std::move(done));
}

base::Result<bool> Storage::SetIfExists(std::string_view key, Value value, Duration expiration) {
  const internal::ServerKey k(prefix_, key);
  const SetCommand set(k.View(), value,
                       expiration.count() > 0 ? ExpiryMillis(nowNanos(), expiration) : 0, true);
  if (set.Refused()) return base::Fail(base::ErrorCode::kInvalidArgument, *set.Refused());
  const Command c = set.AsCommand();
  return Call(*sender_, k.View(), std::span(&c, 1), DecodeSetIfExists);
}

base::Result<Storage::Value> Storage::Get(std::string_view key) {
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"GET", k.View()};
  const Command c = args;
  return Call(*sender_, k.View(), std::span(&c, 1),
              [key](const Outcome& o) { return DecodeGet(key, o); });
}

void Storage::GetAsync(std::string_view key, Callback<base::Result<Value>> done) {
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"GET", k.View()};
  const Command c = args;
  CallAsync(
      *sender_, k.View(), std::span(&c, 1),
      [key = std::string(key)](const Outcome& o) { return DecodeGet(key, o); }, std::move(done));
}

base::Result<std::optional<Storage::Value>> Storage::Lookup(std::string_view key) {
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"GET", k.View()};
  const Command c = args;
  return Call(*sender_, k.View(), std::span(&c, 1), DecodeLookup);
}

void Storage::LookupAsync(std::string_view key, Callback<base::Result<std::optional<Value>>> done) {
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"GET", k.View()};
  const Command c = args;
  CallAsync(*sender_, k.View(), std::span(&c, 1), DecodeLookup, std::move(done));
}

base::Status Storage::Delete(std::string_view key) {
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"DEL", k.View()};
  const Command c = args;
  return Call(*sender_, k.View(), std::span(&c, 1), DecodeDelete);
}

void Storage::DeleteAsync(std::string_view key, Callback<base::Status> done) {
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"DEL", k.View()};
  const Command c = args;
  CallAsync(*sender_, k.View(), std::span(&c, 1), DecodeDelete, std::move(done));
}

bool Storage::Exists(std::string_view key) {
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"EXISTS", k.View()};
  const Command c = args;
  return Call(*sender_, k.View(), std::span(&c, 1), DecodeExists);
}

void Storage::ExistsAsync(std::string_view key, Callback<bool> done) {
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"EXISTS", k.View()};
  const Command c = args;
  CallAsync(*sender_, k.View(), std::span(&c, 1), DecodeExists, std::move(done));
}

base::Status Storage::Expire(std::string_view key, Duration expiration) {
  const internal::ServerKey k(prefix_, key);
  if (expiration.count() > 0) {
    const Decimal at(ExpiryMillis(nowNanos(), expiration));
    const std::string_view args[] = {"PEXPIREAT", k.View(), at.View()};
    const Command c = args;
    return Call(*sender_, k.View(), std::span(&c, 1),
                [key](const Outcome& o) { return DecodeExpireAt(key, o); });
  }
  const std::string_view multi[] = {"MULTI"};
  const std::string_view exists[] = {"EXISTS", k.View()};
  const std::string_view persist[] = {"PERSIST", k.View()};
  const std::string_view exec[] = {"EXEC"};
  const Command commands[] = {multi, exists, persist, exec};
  return Call(*sender_, k.View(), commands,
              [key](const Outcome& o) { return DecodePersist(key, o); });
}

void Storage::ExpireAsync(std::string_view key, Duration expiration, Callback<base::Status> done) {
  const internal::ServerKey k(prefix_, key);
  if (expiration.count() > 0) {
    const Decimal at(ExpiryMillis(nowNanos(), expiration));
    const std::string_view args[] = {"PEXPIREAT", k.View(), at.View()};
    const Command c = args;
    CallAsync(
        *sender_, k.View(), std::span(&c, 1),
        [key = std::string(key)](const Outcome& o) { return DecodeExpireAt(key, o); },
        std::move(done));
    return;
  }
  const std::string_view multi[] = {"MULTI"};
  const std::string_view exists[] = {"EXISTS", k.View()};
  const std::string_view persist[] = {"PERSIST", k.View()};
  const std::string_view exec[] = {"EXEC"};
  const Command commands[] = {multi, exists, persist, exec};
  CallAsync(
      *sender_, k.View(), commands,
      [key = std::string(key)](const Outcome& o) { return DecodePersist(key, o); },
      std::move(done));
}

base::Result<Storage::Duration> Storage::TTL(std::string_view key) {
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"PTTL", k.View()};
  const Command c = args;
  return Call(*sender_, k.View(), std::span(&c, 1),
              [key](const Outcome& o) { return DecodeTtl(key, o); });
}

std::vector<base::Status> Storage::Apply(std::span<Write> writes) {
  const bool plain = plainIndex_.load(std::memory_order_relaxed);
  const std::string sha = plain ? std::string() : indexScriptSha(writes);
  Batch batch(writes, prefix_, nowNanos(), plain, sha, own_ != nullptr);
  if (batch.Commands.empty()) return std::move(batch.Results);
  std::vector<size_t> again;
  bool old = false;
  std::vector<base::Status> results;
  const std::vector<internal::Unit> units = batch.Units();
  if (internal::Connection::OnIoThread()) {
    const Outcome refused(base::Fail(Unavailable("synchronous call on a redis i/o thread")));
    const std::vector<Outcome> perUnit(units.size(), refused);
    return DecodeBatch(std::move(batch.Results), batch.Slots, batch.Counts, batch.Kinds, batch.Outs,
                       batch.Elements, perUnit, nullptr, &old);
  }
  TakenReplies taken = bulk_ && IsBulkRead(writes) ? ReadInTurn(*bulk_, batch.Commands, units)
                                                   : SendAndTake(*sender_, batch.Commands, units);
  results = DecodeBatch(std::move(batch.Results), batch.Slots, batch.Counts, batch.Kinds,
                        batch.Outs, batch.Elements, taken.PerUnit, &again, &old);
  // A server before Redis 7 keeps indexes by the script from now on. One
  // that lost the script (a restart, SCRIPT FLUSH) has it loaded anew by the
  // next batch. Either way those members go by the script's text, after the
  // rest of the batch.
  if (old) plainIndex_.store(false, std::memory_order_relaxed);
  if (!again.empty() && !old) forgetIndexScript();
  for (size_t i : again) {
    const internal::ServerKey k(prefix_, writes[i].Key);
    const internal::IndexPut put(k.View(), *writes[i].Payload.Text(), writes[i].Expiration,
                                 nowNanos(), false, "");
    const Command c = put.AsCommand();
    size_t* members = writes[i].Members;
    results[i] =
        Call(*sender_, k.View(), std::span(&c, 1), [members](const Outcome& o) -> base::Status {
          auto r = First(o);
          if (!r) return base::Fail(r.error());
          auto wrote = internal::IndexPutReply(**r, members);
          return wrote ? base::Ok() : base::Status(base::Fail(std::move(wrote.error())));
        });
  }
  return results;
}

std::string Storage::indexScriptSha(std::span<const Write> writes) {
  if (std::none_of(writes.begin(), writes.end(),
                   [](const Write& w) { return w.Op == Write::Kind::kIndexAdd; })) {
    return {};
  }
  // On a cluster, loaded on the master of the first index key.
  const internal::ServerKey key(prefix_,
                                std::find_if(writes.begin(), writes.end(), [](const Write& w) {
                                  return w.Op == Write::Kind::kIndexAdd;
                                })->Key);
  base::MutexLock lock(&indexShaMu_);
  if (!indexSha_.empty()) return indexSha_;
  const std::string_view args[] = {"SCRIPT", "LOAD", internal::IndexPutScript()};
  const Command c = args;
  base::Result<std::string> sha = Call(*sender_, key.View(), std::span(&c, 1),
                                       [](const Outcome& o) -> base::Result<std::string> {
                                         auto r = First(o);
                                         if (!r) return base::Fail(r.error());
                                         if ((*r)->type != REDIS_REPLY_STRING)
                                           return base::Fail(Unexpected("SCRIPT LOAD", **r));
                                         return std::string((*r)->str, (*r)->len);
                                       });
  if (sha) indexSha_ = std::move(*sha);
  return indexSha_;
}

void Storage::forgetIndexScript() {
  base::MutexLock lock(&indexShaMu_);
  indexSha_.clear();
}

namespace {

// An index write of an asynchronous batch, kept so that it can go again by
// the index script when the server turns out not to know the plain group.
struct IndexRetry {
  size_t Write;  // its place in the batch
  std::string Key;
  std::string Member;
  Storage::Duration Expiration;
  size_t* Members;
};

// Sends the index writes `again` (places in `results`) by the script's text
// and answers `results` with their outcomes filled in.
void RetryIndexAsync(internal::Sender& sender, int64_t nowNanos, std::vector<base::Status> results,
                     const std::vector<size_t>& again, const std::vector<IndexRetry>& retries,
                     Storage::Callback<std::vector<base::Status>> done) {
  std::vector<std::unique_ptr<internal::IndexPut>> puts;
  std::vector<Command> commands;
  std::vector<internal::Unit> units;
  std::vector<size_t> places;
  for (size_t i : again) {
    for (const IndexRetry& r : retries) {
      if (r.Write != i) continue;
      puts.push_back(
          std::make_unique<internal::IndexPut>(r.Key, r.Member, r.Expiration, nowNanos, false, ""));
      units.push_back({r.Key, commands.size(), 1});
      commands.push_back(puts.back()->AsCommand());
      places.push_back(i);
    }
  }
  // The commands' arguments are copied when sent.
  sender.SendBatch(commands, units,
                   [results = std::move(results), places = std::move(places), retries,
                    done = std::move(done)](std::span<Outcome> perUnit) mutable {
                     for (size_t k = 0; k < places.size(); ++k) {
                       const Outcome& o = perUnit[k];
                       if (!o) {
                         results[places[k]] = base::Fail(o.error());
                         continue;
                       }
                       size_t* members = nullptr;
                       for (const IndexRetry& r : retries) {
                         if (r.Write == places[k]) members = r.Members;
                       }
                       auto wrote = internal::IndexPutReply(*o->front(), members);
                       results[places[k]] =
                           wrote ? base::Ok() : base::Status(base::Fail(std::move(wrote.error())));
                     }
                     done(std::move(results));
                   });
}

}  // namespace

void Storage::ApplyAsync(std::span<const Write> writes, Callback<std::vector<base::Status>> done) {
  // The script goes by its text. With the plain group, a server before
  // Redis 7 refuses the batch's index writes: they go once more by the
  // script, and later batches use the script from the start.
  const bool plain = plainIndex_.load(std::memory_order_relaxed);
  Batch batch(writes, prefix_, nowNanos(), plain, "", own_ != nullptr);
  if (batch.Commands.empty()) {
    done(std::move(batch.Results));
    return;
  }
  std::vector<IndexRetry> retries;
  if (plain) {
    for (size_t i = 0; i < writes.size(); ++i) {
      const std::string* member = writes[i].Payload.Text();
      if (writes[i].Op != Write::Kind::kIndexAdd || member == nullptr) continue;
      retries.push_back({i, prefix_ + std::string(writes[i].Key), *member, writes[i].Expiration,
                         writes[i].Members});
    }
  }
  const std::vector<internal::Unit> units = batch.Units();
  sender_->SendBatch(
      batch.Commands, units,
      [this, results = std::move(batch.Results), slots = std::move(batch.Slots),
       counts = std::move(batch.Counts), kinds = std::move(batch.Kinds),
       outs = std::move(batch.Outs), elements = std::move(batch.Elements),
       retries = std::move(retries), done = std::move(done)](std::span<Outcome> perUnit) mutable {
        std::vector<size_t> again;
        bool old = false;
        std::vector<base::Status> r = DecodeBatch(std::move(results), slots, counts, kinds, outs,
                                                  elements, perUnit, &again, &old);
        if (old) plainIndex_.store(false, std::memory_order_relaxed);
        if (again.empty()) return done(std::move(r));
        RetryIndexAsync(*sender_, nowNanos(), std::move(r), again, retries, std::move(done));
      });
}

base::Status Storage::Ping() {
  const std::string_view args[] = {"PING"};
  const Command c = args;
  return Call(*sender_, {}, std::span(&c, 1), DecodePing);
}

void Storage::PingAsync(Callback<base::Status> done) {
  const std::string_view args[] = {"PING"};
  const Command c = args;
  CallAsync(*sender_, {}, std::span(&c, 1), DecodePing, std::move(done));
}

namespace {

// Walks every key matching `match` with SCAN and hands each page's keys to
// `page`.
template <typename Fn>
base::Status Scan(internal::Sender& sender, std::string_view match, Fn&& page) {
  const Decimal count(kScanCount);
  std::string cursor = "0";
  do {
    const std::string_view args[] = {"SCAN", cursor, "MATCH", match, "COUNT", count.View()};
    const Command c = args;
    std::vector<std::string> keys;
    auto st = Call(sender, {}, std::span(&c, 1), [&](const Outcome& o) -> base::Status {
      auto r = First(o);
      if (!r) return base::Fail(r.error());
      const redisReply& reply = **r;
      if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 2 ||
          reply.element[0]->type != REDIS_REPLY_STRING ||
          reply.element[1]->type != REDIS_REPLY_ARRAY) {
        return base::Fail(Unexpected("SCAN", reply));
      }
      cursor.assign(reply.element[0]->str, reply.element[0]->len);
      const redisReply& page = *reply.element[1];
      keys.reserve(page.elements);
      for (size_t i = 0; i < page.elements; ++i) {
        const redisReply& k = *page.element[i];
        if (k.type == REDIS_REPLY_STRING) keys.emplace_back(k.str, k.len);
      }
      return base::Ok();
    });
    if (!st) return st;
    if (auto pst = page(keys); !pst) return pst;
  } while (cursor != "0");
  return base::Ok();
}

}  // namespace

base::Result<std::vector<std::string>> Storage::Keys(std::string_view pattern) {
  std::vector<std::string> out;
  const bool filter = scope_ != "*";
  const std::string match = prefixGlob_ + std::string(pattern);
  auto st = Scan(*sender_, match, [&](std::vector<std::string>& keys) {
    for (std::string& k : keys) {
      // The server matched the escaped prefix; the caller sees the name
      // without it.
      if (!k.starts_with(prefix_)) continue;
      k.erase(0, prefix_.size());
      if (!filter || core::adapter::GlobMatch(scope_, k)) out.push_back(std::move(k));
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // SCAN may report a key more than once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Status Storage::Clear() {
  return Scan(*sender_, prefixGlob_ + scope_,
              [this](std::vector<std::string>& keys) -> base::Status {
                if (keys.empty()) return base::Ok();
                std::vector<std::string_view> args;
                args.reserve(keys.size() + 1);
                args.push_back("UNLINK");
                args.insert(args.end(), keys.begin(), keys.end());
                const Command c = args;
                return Call(*sender_, {}, std::span(&c, 1), DecodeDelete);
              });
}

base::Result<std::shared_ptr<Storage>> Open(const Options& options) {
  auto invalid = [](std::string what) {
    return base::Fail(base::ErrorCode::kInvalidArgument,
                      "invalid redis options: " + std::move(what));
  };
  if (options.Host.empty()) return invalid("empty host");
  if (options.Port <= 0 || options.Port > 65535) return invalid("port out of range");
  if (options.Db < 0) return invalid("negative database number");
  if (options.Connections == 0) return invalid("connection count 0");
  if (options.Connections > kMaxConnections) return invalid("connection count above 64");
  if (options.MaxPending == 0) return invalid("max pending 0");
  if (options.ConnectTimeout.count() <= 0 || options.CommandTimeout.count() <= 0) {
    return invalid("timeouts must be positive");
  }
  if (options.Scope.empty()) return invalid("empty scope");
  if (auto problem = internal::KeyPrefixProblem(options.KeyPrefix); !problem.empty()) {
    return invalid(std::string(problem));
  }
  if (options.User && !options.Password) return invalid("user without password");
  auto store = std::make_shared<Storage>(options);
  internal::Node& node = store->own_->Server();
  if (node.SetupError()) return base::Fail(*node.SetupError());
  // Open every connection now, so that a wrong address or login shows here.
  const size_t n = node.size();
  std::vector<internal::Waiter<base::Status>> answers(n);
  const std::string_view ping[] = {"PING"};
  const Command c = ping;
  for (size_t i = 0; i < n; ++i) {
    node.Submit(
        std::span(&c, 1), [&w = answers[i]](Outcome o) { w.Set(DecodePing(o)); },
        internal::Via{.Connection = i});
  }
  std::optional<base::Error> first;
  for (auto& w : answers) {
    auto st = w.Wait();
    if (!st && !first) first = st.error();
  }
  if (first) return base::Fail(*first);
  return store;
}

base::Result<std::shared_ptr<core::adapter::Storage>> NewStorage(const Options& options) {
  auto store = Open(options);
  if (!store) return base::Fail(store.error());
  return std::shared_ptr<core::adapter::Storage>(std::move(*store));
}

}  // namespace veltra::storage::redis
