#include "veltra/storage/redis/cluster.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "veltra/base/mutex.h"
#include "veltra/storage/redis/internal/connection.h"
#include "veltra/storage/redis/internal/io_threads.h"
#include "veltra/storage/redis/internal/key_prefix.h"
#include "veltra/storage/redis/internal/node.h"
#include "veltra/storage/redis/internal/prefixed_cluster.h"
#include "veltra/storage/redis/internal/reply.h"
#include "veltra/storage/redis/internal/store_metrics.h"
#include "veltra/storage/redis/internal/waiter.h"

namespace veltra::storage::redis {
namespace {

using internal::Command;
using internal::Outcome;
using internal::Unavailable;
using SteadyClock = std::chrono::steady_clock;

// A power of two, which lets KeySlot mask with kSlots - 1.
constexpr int kSlots = 16384;
// Counts sends, the first one included: after the fifth answer a redirection error goes to the
// caller.
constexpr int kMaxRedirects = 5;
constexpr auto kMinRefreshGap = std::chrono::milliseconds(50);

// kCrc[k][b]: the CRC16 (XMODEM) register after byte b followed by k zero
// bytes, from a zero register. The CRC is linear, so eight bytes at a time
// are the sum (XOR) of each byte's entry for its distance from the end.
using CrcTables = std::array<std::array<uint16_t, 256>, 8>;
constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b)
      c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : c << 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < t.size(); ++k) {
    for (int i = 0; i < 256; ++i) {
      const uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  }
  return t;
}
constexpr CrcTables kCrc = MakeCrcTables();

uint16_t Crc16(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  uint16_t crc = 0;
  // The register meets only the first two bytes of each eight.
  for (; n >= 8; p += 8, n -= 8) {
    crc = static_cast<uint16_t>(kCrc[7][(crc >> 8) ^ p[0]] ^ kCrc[6][(crc & 0xff) ^ p[1]] ^
                                kCrc[5][p[2]] ^ kCrc[4][p[3]] ^ kCrc[3][p[4]] ^ kCrc[2][p[5]] ^
                                kCrc[1][p[6]] ^ kCrc[0][p[7]]);
  }
  for (; n > 0; ++p, --n)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc[0][((crc >> 8) ^ *p) & 0xff]);
  return crc;
}

// Splits "host:port" (the port after the last colon).
std::optional<std::pair<std::string, int>> SplitAddress(std::string_view a) {
  // Searching from the end leaves the colons inside a bracketed IPv6 host alone.
  const size_t colon = a.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  int port = 0;
  const char* end = a.data() + a.size();
  auto [p, ec] = std::from_chars(a.data() + colon + 1, end, port);
  // The whole rest has to be a number in 1..65535: "host:70x" fails because p stops at the x,
  // "host:" because there is no digit, and "host:0" by its range.
  if (ec != std::errc() || p != end || port <= 0 || port > 65535) return std::nullopt;
  std::string_view host = a.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair{std::string(host), port};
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

}  // namespace

// If the key has a non-empty part in braces, only that part is hashed, so related keys can share a
// slot: "{u1}:a" and "{u1}:b" both hash "u1". In "{}a" the part is empty and the whole key is
// hashed. Only the first '{' and the first '}' after it count.
int KeySlot(std::string_view key) {
  const size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // For the key "a", 0x7C87 & 0x3FFF = 0x3C87, which is slot 15495.
  return Crc16(key) & (kSlots - 1);
}

// The cluster store: the single-node store's operations (`routed_`) over a
// sender that routes each command by its key's slot to that slot's master
// and follows the redirections; the masters' own stores for what walks
// every master (Keys, Clear, PingAsync).
class ClusterStorage final : public Cluster, private internal::Sender {
 public:
  using Duration = core::adapter::Duration;
  using Value = core::adapter::Value;
  using Write = core::adapter::Write;

  explicit ClusterStorage(const ClusterOptions& options);
  ~ClusterStorage() override;

  // Reads the slot map from the known masters, then the seeds.
  base::Status Refresh();

  base::Status Clear() override;
  base::Status Delete(std::string_view key) override { return routed_.Delete(key); }
  bool Exists(std::string_view key) override { return routed_.Exists(key); }
  base::Status Expire(std::string_view key, Duration expiration) override {
    return routed_.Expire(key, expiration);
  }
  base::Result<Value> Get(std::string_view key) override { return routed_.Get(key); }
  base::Result<std::optional<Value>> Lookup(std::string_view key) override {
    return routed_.Lookup(key);
  }
  void LookupAsync(std::string_view key, Done<base::Result<std::optional<Value>>> done) override {
    routed_.LookupAsync(key, std::move(done));
  }
  void DeleteAsync(std::string_view key, Done<base::Status> done) override {
    routed_.DeleteAsync(key, std::move(done));
  }
  void ExistsAsync(std::string_view key, Done<bool> done) override {
    routed_.ExistsAsync(key, std::move(done));
  }
  void ApplyAsync(std::span<const Write> writes, Done<std::vector<base::Status>> done) override {
    routed_.ApplyAsync(writes, std::move(done));
  }
  void IndexRemoveAsync(std::string_view key, std::string_view member,
                        Done<base::Status> done) override {
    routed_.IndexRemoveAsync(key, member, std::move(done));
  }
  void PingAsync(Done<base::Status> done) override;
  base::Result<std::vector<std::string>> Keys(std::string_view pattern) override;
  base::Status Set(std::string_view key, Value value, Duration expiration) override {
    return routed_.Set(key, std::move(value), expiration);
  }
  base::Result<Duration> TTL(std::string_view key) override { return routed_.TTL(key); }
  base::Result<bool> SetIfExists(std::string_view key, Value value, Duration expiration) override {
    return routed_.SetIfExists(key, std::move(value), expiration);
  }
  std::vector<base::Status> Apply(std::span<Write> writes) override {
    return routed_.Apply(writes);
  }
  base::Result<std::optional<Value>> GetDelete(std::string_view key) override {
    return routed_.GetDelete(key);
  }
  base::Result<bool> ExpireIfHolds(std::string_view key, std::string_view expected,
                                   Duration expiration) override {
    return routed_.ExpireIfHolds(key, expected, expiration);
  }
  base::Status IndexAdd(std::string_view key, std::string_view member,
                        Duration expiration) override {
    return routed_.IndexAdd(key, member, expiration);
  }
  base::Result<bool> IndexRenew(std::string_view key, std::string_view member,
                                Duration expiration) override {
    return routed_.IndexRenew(key, member, expiration);
  }
  base::Status IndexRemove(std::string_view key, std::string_view member) override {
    return routed_.IndexRemove(key, member);
  }
  base::Result<std::vector<std::string>> IndexMembers(std::string_view key) override {
    return routed_.IndexMembers(key);
  }
  base::Result<std::vector<std::string>> IndexTrim(std::string_view key, size_t keep,
                                                   std::string_view spare) override {
    return routed_.IndexTrim(key, keep, spare);
  }
  base::Result<bool> ExpireIfLater(std::string_view key, Duration expiration) override {
    return routed_.ExpireIfLater(key, expiration);
  }
  base::Status Sync(std::string_view key) override;
  // One WAIT per master that serves one of `keys`.
  base::Status SyncKeys(std::span<const std::string_view> keys) override;

 private:
  // One master (or a node a redirection named): its connections, one on
  // each of the store's I/O threads, and a store of its own on them.
  struct Master {
    Master(const Options& o, std::shared_ptr<internal::IoThreads> threads, size_t home)
        : Sender(std::make_shared<internal::Node>(o, std::move(threads), home)) {
      Store = std::make_unique<redis::Storage>(o, Sender);
    }
    internal::Node& Conn() const { return Sender.Server(); }

    // Ends after the connections, which answer what they hold as they end.
    std::unique_ptr<redis::Storage> Store;
    internal::NodeSender Sender;
  };
  using MasterPtr = std::shared_ptr<Master>;
  struct Topology {
    std::vector<MasterPtr> Masters;
    std::array<int16_t, kSlots> Owner;
  };

  // One routed submission: its commands formatted once, so that a
  // redirection can send them again as they are; those of a single-key
  // operation fit in the submission itself.
  struct Routed {
    Routed() = default;
    Routed(const Routed&) = delete;  // `Bytes` may point into itself
    Routed& operator=(const Routed&) = delete;

    // Room for `size` bytes of commands, which then are `Bytes`.
    char* Hold(size_t size) {
      char* at = size <= Inline.size() ? Inline.data() : (Heap.resize(size), Heap.data());
      Bytes = std::string_view(at, size);
      return at;
    }
    std::array<char, 224> Inline;
    std::string Heap;
    std::string_view Bytes;
    uint32_t Count = 0;
    int Slot = 0;
    size_t Caller = 0;  // the caller's connection on every node (Node::CallingThread)
    SteadyClock::time_point Deadline;
    int Attempt = 0;
    internal::Done Finish;
  };
  // What the replies of one submission call for.
  struct Verdict {
    internal::ReplyKind Kind = internal::ReplyKind::kAnswer;
    const redisReply* Reply = nullptr;  // the redirection or CLUSTERDOWN
  };
  // One batch in flight; see SendBatch.
  struct BatchRound;

  // internal::Sender: the routing.
  void Send(std::string_view key, std::span<const Command> commands, internal::Done done) override;
  void SendBatch(std::span<const Command> commands, std::span<const internal::Unit> units,
                 internal::BatchDone done) override;

  // Sends `call` to `master` (behind an ASKING with `asking`).
  void attempt(std::shared_ptr<Routed> call, const MasterPtr& master, bool asking);
  // The first redirection (or CLUSTERDOWN) among `replies`, if any.
  static Verdict judge(std::span<const internal::Reply> replies);
  // Answers `call` with `o`, or follows the redirection `v` found in it:
  // at most kMaxRedirects - 1 times, and none once the deadline has passed
  // or the store is closing. Failures and redirections have the slot map
  // read afresh; CLUSTERDOWN is "storage unavailable: CLUSTERDOWN ...".
  void settle(std::shared_ptr<Routed> call, Outcome o, Verdict v);
  // Sends one raw command to `node` and waits for its outcome's decoding.
  template <typename Decode>
  auto rawOn(internal::Node& node, Command command, Decode decode)
      -> decltype(decode(std::declval<const Outcome&>()));
  base::Result<SlotMap> readSlots(const std::string& address);

  std::shared_ptr<const Topology> topology() const;
  MasterPtr masterOf(int slot) const;
  MasterPtr nodeAt(std::string_view address);
  void requestRefresh();
  void refreshLoop();
  bool closing() const;

  const ClusterOptions options_;
  Options nodeOptions_;
  const std::shared_ptr<internal::StoreMetrics> metrics_;  // null: nothing counted
  // Shared by every node: a caller's commands for several masters are
  // written, and answered, on one thread.
  const std::shared_ptr<internal::IoThreads> threads_;
  // The operations; outlives the masters, whose late answers it decodes.
  redis::Storage routed_;

  mutable base::Mutex mu_;
  std::map<std::string, MasterPtr, std::less<>> nodes_ VELTRA_GUARDED_BY(mu_);
  std::shared_ptr<const Topology> topo_ VELTRA_GUARDED_BY(mu_);
  bool refreshWanted_ VELTRA_GUARDED_BY(mu_) = false;
  bool stopping_ VELTRA_GUARDED_BY(mu_) = false;
  base::CondVar cv_;       // a refresh is wanted, or stopping
  base::Mutex refreshMu_;  // one reading of the slot map at a time
  std::thread refresher_;
};

namespace {

Options NodeOptions(const ClusterOptions& options) {
  Options o = options.Node;
  o.Db = 0;
  if (!o.Clock) o.Clock = platform::clock::SystemClock();
  return o;
}

}  // namespace

ClusterStorage::ClusterStorage(const ClusterOptions& options)
    : options_(options),
      nodeOptions_(NodeOptions(options)),
      metrics_(internal::StoreMetrics::For(options.Node.Metrics)),
      threads_(std::make_shared<internal::IoThreads>(nodeOptions_.Connections)),
      routed_(nodeOptions_, *this) {
  refresher_ = std::thread([this] { refreshLoop(); });
}

ClusterStorage::~ClusterStorage() {
  {
    base::MutexLock l(&mu_);
    stopping_ = true;
  }
  cv_.SignalAll();
  refresher_.join();
  // The masters end here, their late answers finding the store closing.
  std::map<std::string, MasterPtr, std::less<>> nodes;
  std::shared_ptr<const Topology> topo;
  {
    base::MutexLock l(&mu_);
    nodes.swap(nodes_);
    topo.swap(topo_);
  }
}

std::shared_ptr<const ClusterStorage::Topology> ClusterStorage::topology() const {
  base::MutexLock l(&mu_);
  return topo_;
}

ClusterStorage::MasterPtr ClusterStorage::masterOf(int slot) const {
  base::MutexLock l(&mu_);
  if (!topo_ || topo_->Owner[slot] < 0) return nullptr;
  return topo_->Masters[topo_->Owner[slot]];
}

ClusterStorage::MasterPtr ClusterStorage::nodeAt(std::string_view address) {
  auto hp = SplitAddress(address);
  if (!hp) return nullptr;
  base::MutexLock l(&mu_);
  if (stopping_) return nullptr;
  auto it = nodes_.find(address);
  if (it == nodes_.end()) {
    Options o = nodeOptions_;
    o.Host = hp->first;
    o.Port = hp->second;
    // The nodes' homes in the order they are met, spread over the threads.
    auto node = std::make_shared<Master>(o, threads_, nodes_.size());
    it = nodes_.emplace(std::string(address), std::move(node)).first;
  }
  return it->second;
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

bool ClusterStorage::closing() const {
  base::MutexLock l(&mu_);
  return stopping_;
}

// --- Routing.

void ClusterStorage::Send(std::string_view key, std::span<const Command> commands,
                          internal::Done done) {
  auto call = std::make_shared<Routed>();
  size_t bytes = 0;
  for (Command c : commands) bytes += internal::CommandSize(c);
  char* out = call->Hold(bytes);
  for (Command c : commands) out = internal::WriteCommand(out, c);
  call->Count = static_cast<uint32_t>(commands.size());
  call->Slot = KeySlot(key);
  call->Caller = internal::Node::CallingThread();
  call->Deadline = SteadyClock::now() + nodeOptions_.CommandTimeout;
  call->Finish = std::move(done);
  MasterPtr master = masterOf(call->Slot);
  attempt(std::move(call), master, false);
}

void ClusterStorage::attempt(std::shared_ptr<Routed> call, const MasterPtr& master, bool asking) {
  if (!master) {
    requestRefresh();
    const int slot = call->Slot;
    return call->Finish(base::Fail(Unavailable("no master serves slot " + std::to_string(slot))));
  }
  const std::string_view bytes = call->Bytes;
  const uint32_t count = call->Count;
  const size_t caller = call->Caller;
  // The callback holds `call`, and so the bytes, until it has run (which
  // may be before SubmitFormatted returns).
  master->Conn().SubmitFormatted(
      std::span(&bytes, 1), count,
      [this, call = std::move(call)](Outcome o) mutable {
        const Verdict v = o ? judge(*o) : Verdict{};
        settle(std::move(call), std::move(o), v);
      },
      internal::Via{.Connection = caller, .Asking = asking});
}

ClusterStorage::Verdict ClusterStorage::judge(std::span<const internal::Reply> replies) {
  for (const internal::Reply& r : replies) {
    const internal::ReplyKind kind = internal::KindOf(*r);
    if (kind != internal::ReplyKind::kAnswer) return {kind, r.get()};
  }
  return {};
}

void ClusterStorage::settle(std::shared_ptr<Routed> call, Outcome o, Verdict v) {
  using internal::ReplyKind;
  if (!o) {
    requestRefresh();
    return call->Finish(std::move(o));
  }
  switch (v.Kind) {
    case ReplyKind::kAnswer:
      return call->Finish(std::move(o));
    case ReplyKind::kClusterDown:
      requestRefresh();
      return call->Finish(base::Fail(Unavailable(internal::ReplyText(*v.Reply))));
    case ReplyKind::kMoved:
      requestRefresh();
      break;
    case ReplyKind::kAsk:
      break;
  }
  if (++call->Attempt >= kMaxRedirects || SteadyClock::now() >= call->Deadline || closing()) {
    return call->Finish(std::move(o));
  }
  if (metrics_) metrics_->Redirected(v.Kind == ReplyKind::kAsk);
  MasterPtr next = nodeAt(internal::RedirectTarget(*v.Reply));
  attempt(std::move(call), next, v.Kind == ReplyKind::kAsk);
}

// One SendBatch in flight. Every unit's commands are formatted once, the
// units of one master next to each other in a buffer of that master's, so
// that a master's units leave in one submission of one piece and a
// redirected unit can go again as it is. (A buffer per master, rather than
// one for the batch, also stays below the size at which the allocator
// tidies its free lists on every allocation.)
// Each unit's replies land in a place of their own in `Replies`, and the
// last unit answered (`Left` down to 0) answers the batch: nothing is
// shared under a lock. The small arrays hold a login's batch without a heap
// allocation of their own.
struct ClusterStorage::BatchRound {
  struct Part {
    std::string_view Text;  // its commands, in its master's buffer
    size_t First = 0;       // its first reply in Replies
    uint32_t Count = 0;     // its command count
    int Slot = 0;
    int Owner = -1;  // its master in the slot map it was sent by, -1 when none
  };
  static constexpr size_t kInlineUnits = 6;
  static constexpr size_t kInlineReplies = 16;

  ClusterStorage* Store = nullptr;
  SteadyClock::time_point Deadline;
  size_t Caller = 0;
  boost::container::small_vector<std::string, 4> Buffers;        // by master, as Order has them
  boost::container::small_vector<Part, kInlineUnits> Parts;      // by unit
  boost::container::small_vector<uint32_t, kInlineUnits> Order;  // the units by master
  boost::container::small_vector<internal::Reply, kInlineReplies> Replies;
  boost::container::small_vector<Outcome, kInlineUnits> PerUnit;  // a failure, else the replies
  std::atomic<size_t> Left{0};                                    // units still to be answered
  internal::BatchDone Finish;

  std::string_view Of(size_t unit) const { return Parts[unit].Text; }
  // Takes the answer of `unit` over; after the last one, answers the batch.
  // Each unit writes only its own places; the last one sees them all.
  void Answer(size_t unit, Outcome& o) {
    const Part& p = Parts[unit];
    if (o) {
      for (size_t k = 0; k < p.Count; ++k) Replies[p.First + k] = std::move((*o)[k]);
    } else {
      PerUnit[unit] = base::Fail(o.error());
    }
    if (Left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Finish(std::span<Outcome>(PerUnit.data(), PerUnit.size()));
    }
  }
  // The replies of the units [begin, end) of Order, one master's, sent in
  // one submission: a unit whose replies redirect goes on by itself.
  void Settle(const std::shared_ptr<BatchRound>& self, uint32_t begin, uint32_t end, Outcome& o);
  // Sends `unit` by itself, as a redirection or an unknown slot asks.
  void Reroute(const std::shared_ptr<BatchRound>& self, size_t unit, Outcome* first, Verdict v);
};

void ClusterStorage::BatchRound::Reroute(const std::shared_ptr<BatchRound>& self, size_t unit,
                                         Outcome* first, Verdict v) {
  auto call = std::make_shared<Routed>();
  const std::string_view bytes = Of(unit);
  std::copy(bytes.begin(), bytes.end(), call->Hold(bytes.size()));
  call->Count = Parts[unit].Count;
  call->Slot = Parts[unit].Slot;
  call->Caller = Caller;
  call->Deadline = Deadline;
  call->Finish = [self, unit](Outcome r) { self->Answer(unit, r); };
  if (first == nullptr) {
    MasterPtr master = Store->masterOf(call->Slot);
    return Store->attempt(std::move(call), master, false);
  }
  Store->settle(std::move(call), std::move(*first), v);
}

void ClusterStorage::BatchRound::Settle(const std::shared_ptr<BatchRound>& self, uint32_t begin,
                                        uint32_t end, Outcome& o) {
  if (!o) {
    Store->requestRefresh();
    for (uint32_t k = begin; k < end; ++k) {
      Outcome failed(base::Fail(o.error()));
      Answer(Order[k], failed);
    }
    return;
  }
  size_t at = 0;
  for (uint32_t k = begin; k < end; ++k) {
    const size_t u = Order[k];
    Outcome mine(o->subspan(at, Parts[u].Count));
    at += Parts[u].Count;
    const Verdict v = judge(*mine);
    if (v.Kind == internal::ReplyKind::kAnswer) {
      Answer(u, mine);
      continue;
    }
    // Redirected: this unit goes on by itself, its replies owned.
    Reroute(self, u, &mine, v);
  }
}

void ClusterStorage::SendBatch(std::span<const Command> commands,
                               std::span<const internal::Unit> units, internal::BatchDone done) {
  if (units.empty()) {
    std::vector<Outcome> none;
    return done(none);
  }
  auto round = std::make_shared<BatchRound>();
  BatchRound& r = *round;
  r.Store = this;
  r.Finish = std::move(done);
  // Not kept in the round: the masters' connections hold the round until
  // they answer it, and must not hold their own masters.
  const std::shared_ptr<const Topology> topo = topology();
  r.Deadline = SteadyClock::now() + nodeOptions_.CommandTimeout;
  r.Caller = internal::Node::CallingThread();
  const size_t masters = topo ? topo->Masters.size() : 0;
  // Each unit's slot and master, and the units in the order of their
  // masters (a counting sort, so each master's keep their order); the units
  // of no known master go first.
  r.Parts.resize(units.size());
  boost::container::small_vector<uint32_t, 8> starts(masters + 2, 0);
  boost::container::small_vector<size_t, 8> bytes(masters + 1, 0);
  size_t replies = 0;
  for (size_t u = 0; u < units.size(); ++u) {
    BatchRound::Part& p = r.Parts[u];
    p.Slot = KeySlot(units[u].Key);
    p.Owner = topo ? topo->Owner[p.Slot] : -1;
    p.Count = static_cast<uint32_t>(units[u].Count);
    p.First = replies;
    replies += units[u].Count;
    ++starts[p.Owner + 2];
    for (Command c : commands.subspan(units[u].First, units[u].Count)) {
      bytes[p.Owner + 1] += internal::CommandSize(c);
    }
  }
  for (size_t m = 2; m < starts.size(); ++m) starts[m] += starts[m - 1];
  r.Order.resize(units.size());
  for (size_t u = 0; u < units.size(); ++u) r.Order[starts[r.Parts[u].Owner + 1]++] = u;
  // The buffers do not move once made: their texts are viewed.
  r.Buffers.reserve(static_cast<size_t>(
      std::count_if(bytes.begin(), bytes.end(), [](size_t n) { return n > 0; })));
  int filling = -2;
  char* out = nullptr;
  for (uint32_t u : r.Order) {
    BatchRound::Part& p = r.Parts[u];
    if (p.Owner != filling) {
      filling = p.Owner;
      out = r.Buffers.emplace_back(bytes[p.Owner + 1], '\0').data();
    }
    char* const begin = out;
    for (Command c : commands.subspan(units[u].First, units[u].Count)) {
      out = internal::WriteCommand(out, c);
    }
    p.Text = std::string_view(begin, static_cast<size_t>(out - begin));
  }
  r.Replies.resize(replies);
  r.PerUnit.reserve(units.size());
  for (const BatchRound::Part& p : r.Parts) {
    r.PerUnit.emplace_back(std::span<internal::Reply>(r.Replies.data() + p.First, p.Count));
  }
  r.Left.store(units.size(), std::memory_order_relaxed);

  // `starts[m + 1]` is now where master m's units end in Order.
  for (uint32_t begin = 0; begin < r.Order.size();) {
    const int owner = r.Parts[r.Order[begin]].Owner;
    const auto end = static_cast<uint32_t>(starts[owner + 1]);
    if (owner < 0) {
      for (uint32_t k = begin; k < end; ++k) r.Reroute(round, r.Order[k], nullptr, {});
      begin = end;
      continue;
    }
    const std::string_view first = r.Parts[r.Order[begin]].Text;
    const std::string_view last = r.Parts[r.Order[end - 1]].Text;
    const std::string_view part(first.data(),
                                static_cast<size_t>(last.data() + last.size() - first.data()));
    uint32_t count = 0;
    for (uint32_t k = begin; k < end; ++k) count += r.Parts[r.Order[k]].Count;
    topo->Masters[owner]->Conn().SubmitFormatted(
        std::span(&part, 1), count,
        [round, begin, end](Outcome o) { round->Settle(round, begin, end, o); });
    begin = end;
  }
}

// --- What walks every master, and the rest.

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
  for (const MasterPtr& master : topo->Masters) {
    master->Store->PingAsync([this, round](base::Status st) {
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
auto ClusterStorage::rawOn(internal::Node& node, Command command, Decode decode)
    -> decltype(decode(std::declval<const Outcome&>())) {
  using R = decltype(decode(std::declval<const Outcome&>()));
  if (internal::Connection::OnIoThread()) {
    return R(base::Fail(Unavailable("synchronous call on a redis i/o thread")));
  }
  internal::Waiter<R> waiter;
  node.Submit(std::span(&command, 1), [&waiter, &decode](Outcome o) { waiter.Set(decode(o)); });
  return waiter.Wait();
}

base::Status ClusterStorage::Sync(std::string_view key) {
  if (!options_.WaitForReplica) return base::Ok();
  // On the calling thread's connection of the key's master, behind the
  // writes this thread made there.
  const std::string timeout = std::to_string(options_.ReplicaTimeout.count());
  const std::string_view args[] = {"WAIT", "1", timeout};
  const Command command = args;
  if (internal::Connection::OnIoThread()) {
    return base::Fail(Unavailable("synchronous call on a redis i/o thread"));
  }
  const int slot = KeySlot(key);
  MasterPtr master = masterOf(slot);
  if (!master) {
    requestRefresh();
    return base::Fail(Unavailable("no master serves slot " + std::to_string(slot)));
  }
  // Concurrent logouts on one connection share a WAIT not yet answered
  // there: their writes were answered before, so it covers them all (group
  // commit), and fewer WAITs hold back the connection's other commands.
  internal::Waiter<base::Status> waiter;
  master->Conn().SubmitJoinable(std::span(&command, 1), [&waiter](Outcome o) {
    if (!o) return waiter.Set(base::Fail(o.error()));
    const redisReply& reply = *o->front();
    if (reply.type == REDIS_REPLY_ERROR)
      return waiter.Set(base::Fail(internal::ServerError(reply)));
    if (reply.type != REDIS_REPLY_INTEGER) {
      return waiter.Set(base::Fail(internal::Unexpected("WAIT", reply)));
    }
    if (reply.integer < 1) {
      return waiter.Set(base::Fail(Unavailable("no replica acknowledged the write")));
    }
    waiter.Set(base::Ok());
  });
  base::Status st = waiter.Wait();
  if (!st && st.error().Code() == base::ErrorCode::kUnavailable) requestRefresh();
  return st;
}

base::Result<SlotMap> ClusterStorage::readSlots(const std::string& address) {
  MasterPtr node = nodeAt(address);
  if (!node) return base::Fail("invalid redis options: bad node address " + address);
  const std::string host = SplitAddress(address)->first;
  const std::string_view args[] = {"CLUSTER", "SLOTS"};
  return rawOn(node->Conn(), args, [&host](const Outcome& o) -> base::Result<SlotMap> {
    if (!o) return base::Fail(o.error());
    return DecodeSlots(*o->front(), host);
  });
}

base::Status ClusterStorage::Refresh() {
  base::MutexLock serial(&refreshMu_);
  std::vector<std::string> candidates;
  if (auto t = topology()) {
    for (const MasterPtr& n : t->Masters) {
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
    if (metrics_) metrics_->SlotsRead();
    base::MutexLock l(&mu_);
    topo_ = std::move(topo);
    return base::Ok();
  }
  return base::Fail(last ? *last : Unavailable("no cluster node known"));
}

base::Result<std::vector<std::string>> ClusterStorage::Keys(std::string_view pattern) {
  auto topo = topology();
  std::vector<std::string> out;
  for (const MasterPtr& node : topo->Masters) {
    auto keys = node->Store->Keys(pattern);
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

base::Status ClusterStorage::SyncKeys(std::span<const std::string_view> keys) {
  if (!options_.WaitForReplica) return base::Ok();
  auto topo = topology();
  std::vector<bool> waited(topo->Masters.size());
  for (std::string_view key : keys) {
    const int16_t owner = topo->Owner[KeySlot(key)];
    if (owner >= 0 && waited[owner]) continue;
    if (owner >= 0) waited[owner] = true;
    if (base::Status st = Sync(key); !st) return st;
  }
  return base::Ok();
}

base::Status ClusterStorage::Clear() {
  // One DEL per key (keys of different slots cannot share a command), all
  // of a master's keys in one pipelined batch.
  auto topo = topology();
  for (const MasterPtr& node : topo->Masters) {
    auto keys = node->Store->Keys(nodeOptions_.Scope);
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
    for (base::Status& st : node->Store->Apply(dels)) {
      if (!st) return st;
    }
  }
  return base::Ok();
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

// The same store for callers that need only the general interface.
base::Result<std::shared_ptr<core::adapter::Storage>> NewClusterStorage(
    const ClusterOptions& options) {
  auto store = OpenCluster(options);
  if (!store) return base::Fail(store.error());
  return std::shared_ptr<core::adapter::Storage>(std::move(*store));
}

}  // namespace veltra::storage::redis
