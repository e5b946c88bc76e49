#include "veltra/storage/redis/cluster.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "veltra/base/mutex.h"
#include "veltra/storage/redis/internal/client.h"
#include "veltra/storage/redis/internal/connection.h"
#include "veltra/storage/redis/internal/key_prefix.h"
#include "veltra/storage/redis/internal/prefixed_cluster.h"
#include "veltra/storage/redis/internal/reply.h"
#include "veltra/storage/redis/internal/waiter.h"

namespace veltra::storage::redis {
namespace {

using internal::Command;
using internal::Outcome;
using internal::Unavailable;
using SteadyClock = std::chrono::steady_clock;

constexpr int kSlots = 16384;
constexpr int kMaxRedirects = 5;
constexpr auto kMinRefreshGap = std::chrono::milliseconds(50);

constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b)
      c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

uint16_t Crc16(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char ch : s)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ ch) & 0xff]);
  return crc;
}

// Splits "host:port" (the port after the last colon).
std::optional<std::pair<std::string, int>> SplitAddress(std::string_view a) {
  const size_t colon = a.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  int port = 0;
  const char* end = a.data() + a.size();
  auto [p, ec] = std::from_chars(a.data() + colon + 1, end, port);
  if (ec != std::errc() || p != end || port <= 0 || port > 65535) return std::nullopt;
  std::string_view host = a.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair{std::string(host), port};
}

// A redirection named in an error reply: "redis error: MOVED <slot> <host:port>".
struct Redirect {
  bool Ask = false;
  std::string Address;
};
std::optional<Redirect> ParseRedirect(const std::string& text) {
  constexpr std::string_view kPrefix = "redis error: ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(kPrefix.size());
  Redirect r;
  if (rest.starts_with("MOVED ")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with("ASK ")) {
    r.Ask = true;
    rest.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  r.Address = std::string(rest.substr(space + 1));
  return r;
}

template <typename R>
const base::Error* ErrorOf(const R& r) {
  if constexpr (std::is_same_v<R, bool>) {
    return nullptr;
  } else {
    return r ? nullptr : &r.error();
  }
}

// The slot map read from CLUSTER SLOTS: for each slot the address of its
// master (an index into `Masters`, -1 when none serves it).
struct SlotMap {
  std::vector<std::string> Masters;
  std::array<int16_t, kSlots> Owner;
};

base::Error UnexpectedSlots() {
  return base::Error(base::ErrorCode::kInternal, "redis error: unexpected reply to CLUSTER SLOTS");
}

base::Result<SlotMap> DecodeSlots(const redisReply& r, const std::string& askedHost) {
  if (r.type == REDIS_REPLY_ERROR) return base::Fail(internal::ServerError(r));
  if (r.type != REDIS_REPLY_ARRAY) return base::Fail(UnexpectedSlots());
  SlotMap map;
  map.Owner.fill(-1);
  for (size_t i = 0; i < r.elements; ++i) {
    const redisReply& range = *r.element[i];
    if (range.type != REDIS_REPLY_ARRAY || range.elements < 3 ||
        range.element[0]->type != REDIS_REPLY_INTEGER ||
        range.element[1]->type != REDIS_REPLY_INTEGER ||
        range.element[2]->type != REDIS_REPLY_ARRAY || range.element[2]->elements < 2) {
      return base::Fail(UnexpectedSlots());
    }
    const redisReply& node = *range.element[2];
    if (node.element[0]->type != REDIS_REPLY_STRING ||
        node.element[1]->type != REDIS_REPLY_INTEGER) {
      return base::Fail(UnexpectedSlots());
    }
    std::string host(node.element[0]->str, node.element[0]->len);
    if (host.empty() || host == "?") host = askedHost;
    const std::string address = host + ":" + std::to_string(node.element[1]->integer);
    auto it = std::find(map.Masters.begin(), map.Masters.end(), address);
    const auto index = static_cast<int16_t>(it - map.Masters.begin());
    if (it == map.Masters.end()) map.Masters.push_back(address);
    const long long lo = std::clamp<long long>(range.element[0]->integer, 0, kSlots - 1);
    const long long hi = std::clamp<long long>(range.element[1]->integer, 0, kSlots - 1);
    for (long long s = lo; s <= hi; ++s) map.Owner[s] = index;
  }
  return map;
}

// The answer of a raw command: the outcome's failure, an error reply as
// "redis error: <text>", else what `decode` makes of the reply.
template <typename Decode>
auto DecodeRaw(const Outcome& o, Decode& decode)
    -> decltype(decode(std::declval<const redisReply&>())) {
  using R = decltype(decode(std::declval<const redisReply&>()));
  if (!o) return R(base::Fail(o.error()));
  const redisReply& r = *o->front();
  if (r.type == REDIS_REPLY_ERROR) {
    return R(base::Fail(internal::ServerError(r)));
  }
  return decode(r);
}

}  // namespace

int KeySlot(std::string_view key) {
  const size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) & (kSlots - 1);
}

class ClusterStorage final : public Cluster {
 public:
  using Duration = core::adapter::Duration;
  using Value = core::adapter::Value;
  using Write = core::adapter::Write;

  explicit ClusterStorage(const ClusterOptions& options);
  ~ClusterStorage() override;

  // Reads the slot map from the known masters, then the seeds.
  base::Status Refresh();

  base::Status Clear() override;
  base::Status Delete(std::string_view key) override {
    return route(key, [&](redis::Storage& n) { return n.Delete(key); });
  }
  bool Exists(std::string_view key) override;
  base::Status Expire(std::string_view key, Duration expiration) override {
    return route(key, [&](redis::Storage& n) { return n.Expire(key, expiration); });
  }
  base::Result<Value> Get(std::string_view key) override {
    return route(key, [&](redis::Storage& n) { return n.Get(key); });
  }
  base::Result<std::optional<Value>> Lookup(std::string_view key) override {
    return route(key, [&](redis::Storage& n) { return n.Lookup(key); });
  }
  void LookupAsync(std::string_view key, Done<base::Result<std::optional<Value>>> done) override {
    routeAsync(key, std::move(done), [](redis::Storage& n, std::string_view k, auto cb) {
      n.LookupAsync(k, std::move(cb));
    });
  }
  void DeleteAsync(std::string_view key, Done<base::Status> done) override {
    routeAsync(key, std::move(done), [](redis::Storage& n, std::string_view k, auto cb) {
      n.DeleteAsync(k, std::move(cb));
    });
  }
  void ExistsAsync(std::string_view key, Done<bool> done) override;
  void ApplyAsync(std::span<const Write> writes, Done<std::vector<base::Status>> done) override;
  void IndexRemoveAsync(std::string_view key, std::string_view member,
                        Done<base::Status> done) override {
    routeAsync(key, std::move(done),
               [member = std::string(member)](redis::Storage& n, std::string_view k, auto cb) {
                 n.IndexRemoveAsync(k, member, std::move(cb));
               });
  }
  void PingAsync(Done<base::Status> done) override;
  base::Result<std::vector<std::string>> Keys(std::string_view pattern) override;
  base::Status Set(std::string_view key, Value value, Duration expiration) override {
    return route(key, [&](redis::Storage& n) { return n.Set(key, value, expiration); });
  }
  base::Result<Duration> TTL(std::string_view key) override {
    return route(key, [&](redis::Storage& n) { return n.TTL(key); });
  }
  base::Result<bool> SetIfExists(std::string_view key, Value value, Duration expiration) override {
    return route(key, [&](redis::Storage& n) { return n.SetIfExists(key, value, expiration); });
  }
  std::vector<base::Status> Apply(std::span<Write> writes) override;
  base::Result<std::optional<Value>> GetDelete(std::string_view key) override {
    return route(key, [&](redis::Storage& n) { return n.GetDelete(key); });
  }
  base::Result<bool> ExpireIfHolds(std::string_view key, std::string_view expected,
                                   Duration expiration) override {
    return route(key,
                 [&](redis::Storage& n) { return n.ExpireIfHolds(key, expected, expiration); });
  }
  base::Status IndexAdd(std::string_view key, std::string_view member,
                        Duration expiration) override {
    return route(key, [&](redis::Storage& n) { return n.IndexAdd(key, member, expiration); });
  }
  base::Result<bool> IndexRenew(std::string_view key, std::string_view member,
                                Duration expiration) override {
    return route(key, [&](redis::Storage& n) { return n.IndexRenew(key, member, expiration); });
  }
  base::Status IndexRemove(std::string_view key, std::string_view member) override {
    return route(key, [&](redis::Storage& n) { return n.IndexRemove(key, member); });
  }
  base::Result<std::vector<std::string>> IndexMembers(std::string_view key) override {
    return route(key, [&](redis::Storage& n) { return n.IndexMembers(key); });
  }
  base::Status Sync(std::string_view key) override;

 private:
  using NodePtr = std::shared_ptr<redis::Storage>;
  struct Topology {
    std::vector<NodePtr> Masters;
    std::array<int16_t, kSlots> Owner;
  };

  // One operation in flight on the asynchronous path: its key, deadline,
  // redirections so far, the command (`Op(node, key, callback)`) and the
  // caller's callback.
  template <typename R, typename Op>
  struct AsyncCall {
    std::string Key;
    SteadyClock::time_point Deadline;
    int Attempt = 0;
    Op Send;
    Done<R> Finish;
  };

  template <typename Op>
  auto route(std::string_view key, Op op) -> decltype(op(std::declval<redis::Storage&>()));
  template <typename R, typename Op>
  void routeAsync(std::string_view key, Done<R> done, Op op);
  template <typename R, typename Op>
  void attemptAsync(std::shared_ptr<AsyncCall<R, Op>> call, NodePtr node, bool asking);
  // After a failed attempt whose error text is `text`: the redirection to
  // follow (none when the answer stands), with a refresh of the slot map
  // requested where the error calls for one. A CLUSTERDOWN answer is turned
  // into "storage unavailable" in `unavailable`.
  std::optional<Redirect> judge(const std::string& text, std::optional<base::Error>& unavailable);
  // One raw command on `node`, on the calling thread's connection; `decode`
  // makes the answer of a reply that is not an error, on the I/O thread.
  template <typename Decode>
  auto raw(redis::Storage& node, Command command, Decode decode)
      -> decltype(decode(std::declval<const redisReply&>()));
  // The same without waiting: `done` gets the answer on the I/O thread.
  template <typename Decode, typename Finish>
  static void rawAsync(redis::Storage& node, Command command, Decode decode, Finish done);
  // One batch of ApplyAsync in flight.
  struct ApplyRound;
  // The writes of `round` that went to the wrong master, or to none, sent
  // again one by one with redirections followed; then its answer.
  void resendAsync(std::shared_ptr<ApplyRound> round);
  base::Result<SlotMap> readSlots(const std::string& address);

  std::shared_ptr<const Topology> topology() const;
  NodePtr masterOf(int slot) const;
  NodePtr nodeAt(const std::string& address);
  void requestRefresh();
  void refreshLoop();
  bool closing() const;

  const ClusterOptions options_;
  Options nodeOptions_;

  mutable base::Mutex mu_;
  std::map<std::string, NodePtr> nodes_ VELTRA_GUARDED_BY(mu_);
  std::shared_ptr<const Topology> topo_ VELTRA_GUARDED_BY(mu_);
  bool refreshWanted_ VELTRA_GUARDED_BY(mu_) = false;
  bool stopping_ VELTRA_GUARDED_BY(mu_) = false;
  base::CondVar cv_;       // a refresh is wanted, or stopping
  base::Mutex refreshMu_;  // one reading of the slot map at a time
  std::thread refresher_;
};

ClusterStorage::ClusterStorage(const ClusterOptions& options)
    : options_(options), nodeOptions_(options.Node) {
  nodeOptions_.Db = 0;
  if (!nodeOptions_.Clock) nodeOptions_.Clock = platform::clock::SystemClock();
  refresher_ = std::thread([this] { refreshLoop(); });
}

ClusterStorage::~ClusterStorage() {
  {
    base::MutexLock l(&mu_);
    stopping_ = true;
  }
  cv_.SignalAll();
  refresher_.join();
}

std::shared_ptr<const ClusterStorage::Topology> ClusterStorage::topology() const {
  base::MutexLock l(&mu_);
  return topo_;
}

ClusterStorage::NodePtr ClusterStorage::masterOf(int slot) const {
  base::MutexLock l(&mu_);
  if (!topo_ || topo_->Owner[slot] < 0) return nullptr;
  return topo_->Masters[topo_->Owner[slot]];
}

ClusterStorage::NodePtr ClusterStorage::nodeAt(const std::string& address) {
  auto hp = SplitAddress(address);
  if (!hp) return nullptr;
  base::MutexLock l(&mu_);
  NodePtr& node = nodes_[address];
  if (!node) {
    Options o = nodeOptions_;
    o.Host = hp->first;
    o.Port = hp->second;
    node = std::make_shared<redis::Storage>(o);
  }
  return node;
}

void ClusterStorage::requestRefresh() {
  {
    base::MutexLock l(&mu_);
    // Late answers of a closing store (its nodes fail what they still
    // hold) find the refresher gone.
    if (stopping_) return;
    refreshWanted_ = true;
  }
  cv_.SignalAll();
}

void ClusterStorage::refreshLoop() {
  base::MutexLock l(&mu_);
  while (!stopping_) {
    const auto due = SteadyClock::now() + options_.RefreshInterval;
    while (!stopping_ && !refreshWanted_ && cv_.WaitUntil(&mu_, due)) {
    }
    if (stopping_) break;
    refreshWanted_ = false;
    mu_.Unlock();
    (void)Refresh();
    mu_.Lock();
    // Bounded: a storm of failures reads the map at most every 50 ms.
    const auto gapEnd = SteadyClock::now() + kMinRefreshGap;
    while (!stopping_ && cv_.WaitUntil(&mu_, gapEnd)) {
    }
  }
}

template <typename Op>
auto ClusterStorage::route(std::string_view key, Op op)
    -> decltype(op(std::declval<redis::Storage&>())) {
  using R = decltype(op(std::declval<redis::Storage&>()));
  const auto deadline = SteadyClock::now() + nodeOptions_.CommandTimeout;
  NodePtr node = masterOf(KeySlot(key));
  bool asking = false;
  for (int attempt = 0;; ++attempt) {
    if (!node) {
      requestRefresh();
      return R(base::Fail(Unavailable("no master serves slot " + std::to_string(KeySlot(key)))));
    }
    R r = [&] {
      if (!asking) return op(*node);
      internal::AskingScope scope;
      return op(*node);
    }();
    const base::Error* error = ErrorOf(r);
    if (error == nullptr) return r;
    std::optional<base::Error> unavailable;
    auto redirect = judge(error->Text(), unavailable);
    if (unavailable) return R(base::Fail(std::move(*unavailable)));
    if (!redirect || attempt + 1 >= kMaxRedirects || SteadyClock::now() >= deadline) return r;
    node = nodeAt(redirect->Address);
    asking = redirect->Ask;
  }
}

std::optional<Redirect> ClusterStorage::judge(const std::string& text,
                                              std::optional<base::Error>& unavailable) {
  auto redirect = ParseRedirect(text);
  if (redirect) {
    if (!redirect->Ask) requestRefresh();
    return redirect;
  }
  if (text.starts_with("storage unavailable")) requestRefresh();
  if (text.starts_with("redis error: CLUSTERDOWN")) {
    requestRefresh();
    unavailable = Unavailable(text.substr(13));
  }
  return std::nullopt;
}

template <typename R, typename Op>
void ClusterStorage::routeAsync(std::string_view key, Done<R> done, Op op) {
  auto call = std::make_shared<AsyncCall<R, Op>>(
      AsyncCall<R, Op>{std::string(key), SteadyClock::now() + nodeOptions_.CommandTimeout, 0,
                       std::move(op), std::move(done)});
  NodePtr node = masterOf(KeySlot(key));
  attemptAsync(std::move(call), std::move(node), false);
}

template <typename R, typename Op>
void ClusterStorage::attemptAsync(std::shared_ptr<AsyncCall<R, Op>> call, NodePtr node,
                                  bool asking) {
  if (!node) {
    requestRefresh();
    call->Finish(
        R(base::Fail(Unavailable("no master serves slot " + std::to_string(KeySlot(call->Key))))));
    return;
  }
  // `call` stays alive through the submission: the callback may run before
  // Send returns.
  AsyncCall<R, Op>& c = *call;
  auto resume = [this, call](R r) mutable {
    const base::Error* error = ErrorOf(r);
    if (error == nullptr) return call->Finish(std::move(r));
    std::optional<base::Error> unavailable;
    auto redirect = judge(error->Text(), unavailable);
    if (unavailable) return call->Finish(R(base::Fail(std::move(*unavailable))));
    if (!redirect || ++call->Attempt >= kMaxRedirects || SteadyClock::now() >= call->Deadline ||
        closing()) {
      return call->Finish(std::move(r));
    }
    NodePtr next = nodeAt(redirect->Address);
    attemptAsync(std::move(call), std::move(next), redirect->Ask);
  };
  if (!asking) return c.Send(*node, c.Key, Done<R>(std::move(resume)));
  internal::AskingScope scope;
  c.Send(*node, c.Key, Done<R>(std::move(resume)));
}

bool ClusterStorage::closing() const {
  base::MutexLock l(&mu_);
  return stopping_;
}

void ClusterStorage::PingAsync(Done<base::Status> done) {
  auto topo = topology();
  for (int slot = 0; slot < kSlots; ++slot) {
    if (topo->Owner[slot] < 0) {
      requestRefresh();
      return done(base::Fail(Unavailable("no master serves slot " + std::to_string(slot))));
    }
  }
  // The answers of all masters, the first failure kept.
  struct Round {
    base::Mutex Mu;
    size_t Left VELTRA_GUARDED_BY(Mu) = 0;
    std::optional<base::Error> Failure VELTRA_GUARDED_BY(Mu);
    Done<base::Status> Finish;
  };
  auto round = std::make_shared<Round>();
  {
    base::MutexLock l(&round->Mu);
    round->Left = topo->Masters.size();
  }
  round->Finish = std::move(done);
  for (const NodePtr& node : topo->Masters) {
    node->PingAsync([this, round](base::Status st) {
      bool last = false;
      std::optional<base::Error> failure;
      {
        base::MutexLock l(&round->Mu);
        if (!st && !round->Failure) round->Failure = st.error();
        last = --round->Left == 0;
        if (last) failure = std::move(round->Failure);
      }
      if (!st) requestRefresh();
      if (!last) return;
      round->Finish(failure ? base::Status(base::Fail(std::move(*failure))) : base::Ok());
    });
  }
}

template <typename Decode>
auto ClusterStorage::raw(redis::Storage& node, Command command, Decode decode)
    -> decltype(decode(std::declval<const redisReply&>())) {
  using R = decltype(decode(std::declval<const redisReply&>()));
  if (internal::Connection::OnIoThread()) {
    return R(base::Fail(Unavailable("synchronous call on a redis i/o thread")));
  }
  internal::Waiter<R> waiter;
  node.client_->Submit(std::span(&command, 1),
                       [&waiter, &decode](Outcome o) { waiter.Set(DecodeRaw(o, decode)); });
  return waiter.Wait();
}

template <typename Decode, typename Finish>
void ClusterStorage::rawAsync(redis::Storage& node, Command command, Decode decode, Finish done) {
  node.client_->Submit(std::span(&command, 1),
                       [decode = std::move(decode), done = std::move(done)](Outcome o) mutable {
                         done(DecodeRaw(o, decode));
                       });
}

void ClusterStorage::ExistsAsync(std::string_view key, Done<bool> done) {
  // EXISTS as a raw command, so that a redirection is an error to follow;
  // any failure answers false, as Exists does.
  routeAsync(key, Done<base::Result<bool>>([done = std::move(done)](base::Result<bool> r) mutable {
               done(r && *r);
             }),
             [](redis::Storage& n, std::string_view k, Done<base::Result<bool>> cb) {
               const std::string_view args[] = {"EXISTS", k};
               rawAsync(
                   n, args,
                   [](const redisReply& reply) -> base::Result<bool> {
                     return reply.type == REDIS_REPLY_INTEGER && reply.integer > 0;
                   },
                   std::move(cb));
             });
}

bool ClusterStorage::Exists(std::string_view key) {
  auto r = route(key, [&](redis::Storage& n) {
    const std::string_view args[] = {"EXISTS", key};
    return raw(n, args, [](const redisReply& reply) -> base::Result<bool> {
      return reply.type == REDIS_REPLY_INTEGER && reply.integer > 0;
    });
  });
  return r && *r;
}

base::Status ClusterStorage::Sync(std::string_view key) {
  if (!options_.WaitForReplica) return base::Ok();
  NodePtr node = masterOf(KeySlot(key));
  if (!node)
    return base::Fail(Unavailable("no master serves slot " + std::to_string(KeySlot(key))));
  const std::string timeout = std::to_string(options_.ReplicaTimeout.count());
  const std::string_view args[] = {"WAIT", "1", timeout};
  auto st = raw(*node, args, [](const redisReply& reply) -> base::Status {
    if (reply.type != REDIS_REPLY_INTEGER)
      return base::Fail(base::ErrorCode::kInternal, "redis error: unexpected reply to WAIT");
    if (reply.integer < 1) return base::Fail(Unavailable("no replica acknowledged the write"));
    return base::Ok();
  });
  if (!st && st.error().Code() == base::ErrorCode::kUnavailable) requestRefresh();
  return st;
}

base::Result<SlotMap> ClusterStorage::readSlots(const std::string& address) {
  NodePtr node = nodeAt(address);
  if (!node)
    return base::Fail(base::ErrorCode::kInvalidArgument,
                      "invalid redis options: bad node address " + address);
  const std::string host = SplitAddress(address)->first;
  const std::string_view args[] = {"CLUSTER", "SLOTS"};
  return raw(*node, args, [&host](const redisReply& r) { return DecodeSlots(r, host); });
}

base::Status ClusterStorage::Refresh() {
  base::MutexLock serial(&refreshMu_);
  std::vector<std::string> candidates;
  if (auto t = topology()) {
    for (const NodePtr& n : t->Masters) {
      base::MutexLock l(&mu_);
      for (const auto& [address, node] : nodes_) {
        if (node == n) candidates.push_back(address);
      }
    }
  }
  candidates.insert(candidates.end(), options_.Seeds.begin(), options_.Seeds.end());
  std::optional<base::Error> last;
  for (const std::string& address : candidates) {
    base::Result<SlotMap> map = readSlots(address);
    if (!map) {
      last = map.error();
      continue;
    }
    auto topo = std::make_shared<Topology>();
    topo->Owner = map->Owner;
    for (const std::string& m : map->Masters) topo->Masters.push_back(nodeAt(m));
    base::MutexLock l(&mu_);
    topo_ = std::move(topo);
    return base::Ok();
  }
  return base::Fail(last ? *last : Unavailable("no cluster node known"));
}

base::Result<std::vector<std::string>> ClusterStorage::Keys(std::string_view pattern) {
  auto topo = topology();
  std::vector<std::string> out;
  for (const NodePtr& node : topo->Masters) {
    auto keys = node->Keys(pattern);
    if (!keys) {
      requestRefresh();
      return base::Fail(keys.error());
    }
    out.insert(out.end(), std::make_move_iterator(keys->begin()),
               std::make_move_iterator(keys->end()));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Status ClusterStorage::Clear() {
  // One DEL per key (keys of different slots cannot share a command), all
  // of a master's keys in one pipelined batch.
  auto topo = topology();
  for (const NodePtr& node : topo->Masters) {
    auto keys = node->Keys(nodeOptions_.Scope);
    if (!keys) {
      requestRefresh();
      return base::Fail(keys.error());
    }
    std::vector<Write> dels;
    dels.resize(keys->size());
    for (size_t i = 0; i < keys->size(); ++i) {
      dels[i].Op = Write::Kind::kDelete;
      dels[i].Key = (*keys)[i];
    }
    for (base::Status& st : node->Apply(dels)) {
      if (!st) return st;
    }
  }
  return base::Ok();
}

std::vector<base::Status> ClusterStorage::Apply(std::span<Write> writes) {
  std::vector<base::Status> results(writes.size());
  auto topo = topology();
  // The writes of each master, in their order, sent to all masters at once.
  std::vector<std::vector<size_t>> groups(topo->Masters.size());
  std::vector<size_t> unrouted;
  for (size_t i = 0; i < writes.size(); ++i) {
    const int16_t owner = topo->Owner[KeySlot(writes[i].Key)];
    if (owner < 0) {
      unrouted.push_back(i);
    } else {
      groups[owner].push_back(i);
    }
  }
  std::vector<std::vector<Write>> batches(groups.size());
  std::vector<internal::Waiter<std::vector<base::Status>>> answers(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].empty()) continue;
    for (size_t i : groups[g]) {
      batches[g].push_back(
          Write{writes[i].Op, writes[i].Key, std::move(writes[i].Payload), writes[i].Expiration});
    }
    topo->Masters[g]->ApplyAsync(
        batches[g], [&w = answers[g]](std::vector<base::Status> r) { w.Set(std::move(r)); });
  }
  // Writes redirected (or not routed at all) go again one by one.
  std::vector<std::pair<size_t, Write*>> again;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].empty()) continue;
    std::vector<base::Status> r = answers[g].Wait();
    for (size_t j = 0; j < groups[g].size(); ++j) {
      const size_t i = groups[g][j];
      results[i] = std::move(r[j]);
      if (!results[i] && ParseRedirect(results[i].error().Text())) {
        again.emplace_back(i, &batches[g][j]);
      }
    }
  }
  for (size_t i : unrouted) again.emplace_back(i, &writes[i]);
  if (!again.empty()) requestRefresh();
  for (auto [i, w] : again) {
    if (w->Op == Write::Kind::kIndexAdd) {
      const std::string* member = w->Payload.Text();
      results[i] =
          member != nullptr
              ? IndexAdd(w->Key, *member, w->Expiration)
              : base::Status(base::Fail(base::ErrorCode::kInvalidArgument,
                                        "unsupported value kind: " + w->Payload.KindName()));
      continue;
    }
    results[i] =
        w->Op == Write::Kind::kDelete ? Delete(w->Key) : Set(w->Key, w->Payload, w->Expiration);
  }
  return results;
}

// The writes of one ApplyAsync (keys and values copied), those of each
// master side by side, and the answers so far.
struct ClusterStorage::ApplyRound {
  ApplyRound(std::span<const Write> writes, std::vector<size_t> order,
             Done<std::vector<base::Status>> done)
      : Order(std::move(order)),
        Keys(writes.size()),
        Writes(writes.size()),
        Results(writes.size()),
        Finish(std::move(done)) {
    for (size_t pos = 0; pos < Order.size(); ++pos) {
      const Write& w = writes[Order[pos]];
      Keys[pos] = std::string(w.Key);
      Writes[pos] = Write{w.Op, Keys[pos], w.Payload, w.Expiration};
    }
  }
  // Sets the answer of the write at `pos`; true for the last one awaited.
  bool Answer(size_t pos, base::Status st, bool redirected) {
    base::MutexLock l(&Mu);
    Results[Order[pos]] = std::move(st);
    if (redirected) Again.push_back(pos);
    return --Left == 0;
  }
  // The answers, once the last one came.
  std::vector<base::Status> TakeResults() {
    base::MutexLock l(&Mu);
    return std::move(Results);
  }

  const std::vector<size_t> Order;  // the index in the caller's batch of each position
  std::vector<std::string> Keys;    // by position, never resized
  std::vector<Write> Writes;        // by position, each Key a view of Keys
  base::Mutex Mu;
  std::vector<base::Status> Results VELTRA_GUARDED_BY(Mu);  // by the caller's index
  std::vector<size_t> Again VELTRA_GUARDED_BY(Mu);          // positions to send again
  size_t Left VELTRA_GUARDED_BY(Mu) = 0;                    // answers still to come
  Done<std::vector<base::Status>> Finish;
};

void ClusterStorage::ApplyAsync(std::span<const Write> writes,
                                Done<std::vector<base::Status>> done) {
  auto topo = topology();
  // The writes of each master in their order, the unrouted ones last.
  std::vector<int16_t> owners(writes.size());
  std::vector<size_t> order(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    owners[i] = topo->Owner[KeySlot(writes[i].Key)];
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return static_cast<uint16_t>(owners[a]) < static_cast<uint16_t>(owners[b]);
  });
  auto round = std::make_shared<ApplyRound>(writes, order, std::move(done));
  std::vector<std::pair<size_t, size_t>> groups;  // [begin, end) positions of one master
  {
    base::MutexLock l(&round->Mu);
    for (size_t pos = 0; pos < order.size(); ++pos) {
      const int16_t owner = owners[order[pos]];
      if (owner < 0) {
        round->Again.push_back(pos);
      } else if (groups.empty() || owners[order[groups.back().first]] != owner) {
        groups.emplace_back(pos, pos + 1);
      } else {
        groups.back().second = pos + 1;
      }
    }
    round->Left = order.size() - round->Again.size();  // before any answer can come
  }
  if (groups.empty()) return resendAsync(std::move(round));
  for (auto [begin, end] : groups) {
    topo->Masters[owners[order[begin]]]->ApplyAsync(
        std::span(round->Writes).subspan(begin, end - begin),
        [this, round, begin](std::vector<base::Status> results) {
          bool last = false;
          for (size_t j = 0; j < results.size(); ++j) {
            const bool redirected = !results[j] && ParseRedirect(results[j].error().Text());
            last = round->Answer(begin + j, std::move(results[j]), redirected) || last;
          }
          if (last) resendAsync(round);
        });
  }
}

void ClusterStorage::resendAsync(std::shared_ptr<ApplyRound> round) {
  std::vector<size_t> again;
  {
    base::MutexLock l(&round->Mu);
    again = std::move(round->Again);
    round->Again.clear();
    round->Left = again.size();
  }
  if (again.empty() || closing()) return round->Finish(round->TakeResults());
  requestRefresh();
  for (size_t pos : again) {
    routeAsync(round->Keys[pos], Done<base::Status>([round, pos](base::Status st) {
                 if (round->Answer(pos, std::move(st), false)) round->Finish(round->TakeResults());
               }),
               [round, pos](redis::Storage& n, std::string_view, Done<base::Status> cb) {
                 n.ApplyAsync(std::span(&round->Writes[pos], 1),
                              [cb = std::move(cb)](std::vector<base::Status> r) mutable {
                                cb(std::move(r.front()));
                              });
               });
  }
}

namespace {

base::Status CheckOptions(const ClusterOptions& o) {
  auto invalid = [](std::string what) {
    return base::Fail(base::ErrorCode::kInvalidArgument,
                      "invalid redis options: " + std::move(what));
  };
  if (o.Seeds.empty()) return invalid("no cluster seed");
  for (const std::string& s : o.Seeds) {
    if (!SplitAddress(s)) return invalid("bad cluster seed " + s + " (want host:port)");
  }
  const Options& n = o.Node;
  if (n.Connections == 0 || n.Connections > 64) return invalid("connection count not in 1..64");
  if (n.MaxPending == 0) return invalid("max pending 0");
  if (n.ConnectTimeout.count() <= 0 || n.CommandTimeout.count() <= 0) {
    return invalid("timeouts must be positive");
  }
  if (n.Scope.empty()) return invalid("empty scope");
  if (auto problem = internal::KeyPrefixProblem(n.KeyPrefix); !problem.empty()) {
    return invalid(std::string(problem));
  }
  if (n.User && !n.Password) return invalid("user without password");
  if (o.WaitForReplica && (o.ReplicaTimeout.count() <= 0 || o.ReplicaTimeout >= n.CommandTimeout)) {
    return invalid("replica timeout must be positive and below the command timeout");
  }
  if (o.RefreshInterval.count() <= 0) return invalid("refresh interval must be positive");
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<Cluster>> OpenCluster(const ClusterOptions& options) {
  if (auto st = CheckOptions(options); !st) return base::Fail(st.error());
  // With a key prefix, keys get it before they are routed (internal/prefixed_cluster.h).
  const std::string& prefix = options.Node.KeyPrefix;
  auto store = std::make_shared<ClusterStorage>(
      prefix.empty() ? options : internal::UnprefixedOptions(options));
  if (auto st = store->Refresh(); !st) return base::Fail(st.error());
  if (!prefix.empty()) return internal::PrefixedCluster(std::move(store), prefix);
  return std::shared_ptr<Cluster>(std::move(store));
}

base::Result<std::shared_ptr<core::adapter::Storage>> NewClusterStorage(
    const ClusterOptions& options) {
  auto store = OpenCluster(options);
  if (!store) return base::Fail(store.error());
  return std::shared_ptr<core::adapter::Storage>(std::move(*store));
}

}  // namespace veltra::storage::redis
