/*
 * Runs the connections of one I/O thread. Adopt links an accepted socket's Connection into a list,
 * MarkIdle and Unidle keep a second list of those waiting for a request, and Remove unlinks,
 * deletes and uncounts. A repeating timer sweeps the first list for passed deadlines. The lists
 * have no lock, so they may be touched only on the worker's thread or once End has joined it; the
 * atomic counters in State are shared more widely.
 */
#include "veltra/platform/http/internal/worker.h"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <utility>

#include "veltra/platform/http/engine.h"
#include "veltra/platform/http/internal/http_metrics.h"
#include "veltra/platform/http/middleware.h"

namespace veltra::platform::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Worker::Worker(const EngineCore& engine, ServingState& state)
    : Engine(engine), Opts(engine.GetOptions()), State(state), sweep_(Ioc) {}

Worker::~Worker() {
  while (head_ != nullptr) Remove(head_);
}

void Worker::Begin() {
  // Armed before the thread starts: the pending timer is the work that keeps run_one from
  // returning 0 at once.
  armSweep();
  thread_ = std::thread([this] { run(); });
}

void Worker::End() {
  // Stopping makes run_one return 0; the join must come before Remove touches the unlocked lists.
  Ioc.stop();
  if (thread_.joinable()) thread_.join();
  while (head_ != nullptr) Remove(head_);
}

void Worker::Adopt(Socket socket) {
  if (State.Draining.load()) {
    refuse(socket);
    noteDrained();
    return;
  }
  // Over the limit: the longest-idle connection makes room, else the new
  // one is refused.
  if (State.Live.load() > State.MaxConnections && !ShedIdle()) {
    if (HttpMetrics* m = Engine.Metrics(); m != nullptr) m->Shed();
    refuse(socket);
    return;
  }
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  std::string ip;
  if (!ec) {
    asio::ip::address a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    ip = a.to_string();
  }
  auto* c = new Connection(*this, std::move(socket), std::move(ip));
  c->Next = head_;
  if (head_ != nullptr) head_->Prev = c;
  head_ = c;
  if (HttpMetrics* m = Engine.Metrics(); m != nullptr) m->Opened();
  c->Start();
}

void Worker::Remove(Connection* c) {
  // Must precede the delete, or the idle list would keep a dangling pointer.
  Unidle(c);
  if (c->Prev != nullptr) c->Prev->Next = c->Next;
  if (c->Next != nullptr) c->Next->Prev = c->Prev;
  if (head_ == c) head_ = c->Next;
  delete c;
  State.Live.fetch_sub(1);
  if (HttpMetrics* m = Engine.Metrics(); m != nullptr) m->Closed();
  if (head_ == nullptr) noteDrained();
}

void Worker::MarkIdle(Connection* c) {
  if (c->Idle) return;
  c->Idle = true;
  State.Idle.fetch_add(1, std::memory_order_relaxed);
  // Appending at the tail leaves the longest-idle connection at the head, where ShedIdle takes it.
  c->IdlePrev = idleTail_;
  c->IdleNext = nullptr;
  if (idleTail_ != nullptr) {
    idleTail_->IdleNext = c;
  } else {
    idleHead_ = c;
  }
  idleTail_ = c;
}

void Worker::Unidle(Connection* c) {
  if (!c->Idle) return;
  c->Idle = false;
  State.Idle.fetch_sub(1, std::memory_order_relaxed);
  if (c->IdlePrev != nullptr) {
    c->IdlePrev->IdleNext = c->IdleNext;
  } else {
    idleHead_ = c->IdleNext;
  }
  if (c->IdleNext != nullptr) {
    c->IdleNext->IdlePrev = c->IdlePrev;
  } else {
    idleTail_ = c->IdlePrev;
  }
  c->IdlePrev = c->IdleNext = nullptr;
}

bool Worker::ShedIdle() {
  Connection* c = idleHead_;
  if (c == nullptr) return false;
  // Off the idle list at once, so the next ShedIdle picks another connection.
  Unidle(c);
  // Counted first: whoever sees the connection close finds it counted.
  if (HttpMetrics* m = Engine.Metrics(); m != nullptr) m->Shed();
  c->Kill();
  return true;
}

void Worker::BeginDrain() {
  for (Connection* c = head_; c != nullptr;) {
    Connection* next = c->Next;
    c->Drain();
    c = next;
  }
  if (head_ == nullptr) noteDrained();
}

void Worker::refuse(Socket& socket) {
  error_code ec;
  socket.close(ec);
  // Gives back the count taken at accept, since no Connection exists whose Remove would.
  State.Live.fetch_sub(1);
}

void Worker::noteDrained() {
  if (!State.Draining.load() || drained_ || head_ != nullptr) return;
  drained_ = true;
  if (State.WorkerDrained) State.WorkerDrained();
}

void Worker::run() {
  SetLogBatching(true);
  RunGuarded("I/O", [this] {
    // Blocks for one handler, then poll runs whatever else is ready, so the log lines go out
    // before the next wait.
    while (Ioc.run_one() != 0) {
      Ioc.poll();
      FlushLogs();
    }
  });
  SetLogBatching(false);
}

void Worker::armSweep() {
  sweep_.expires_after(Opts.SweepInterval);
  sweep_.async_wait([this](const error_code& ec) {
    if (ec) return;
    sweep();
    armSweep();
  });
}

void Worker::sweep() {
  const auto now = std::chrono::steady_clock::now();
  for (Connection* c = head_; c != nullptr;) {
    // Read first, because Remove deletes c.
    Connection* next = c->Next;
    if (!c->Killed && now >= c->Deadline) c->Kill();
    // A connection left without an operation (a handler threw past it, or
    // its deferred request is still out) has nothing that would end it.
    if (c->Killed && !c->Pending) Remove(c);
    c = next;
  }
}

}  // namespace veltra::platform::http::internal
