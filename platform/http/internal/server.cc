#include "veltra/platform/http/internal/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "veltra/platform/http/internal/protocol.h"
#include "veltra/platform/http/middleware.h"
#include "veltra/platform/log/log.h"

namespace veltra::platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;
// Sockets bound to their io_context's own executor, with no type erasure
// between an operation and its completion.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

std::string Describe(const error_code& ec) {
  std::string msg = ec.message();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

// Calls `run` until it returns normally. An exception that escapes it is
// reported and `run` is called again: no exception ends a server thread.
template <typename Fn>
void RunGuarded(const char* what, Fn&& run) {
  for (;;) {
    try {
      run();
      return;
    } catch (const std::exception& e) {
      log::Println(std::string("[http] exception in ") + what + " thread: " + e.what());
    } catch (...) {
      log::Println(std::string("[http] unknown exception in ") + what + " thread");
    }
  }
}

// Accept failures that concern one connection only, or a shortage that
// passes: the listener keeps going.
bool Transient(const error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ECONNRESET:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

bool Shortage(const error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
         ec.value() == ENOMEM;
}

// What the listener and the I/O threads share.
struct ServingState {
  std::atomic<size_t> Live{0};  // connections accepted and not yet ended
  size_t MaxConnections = std::numeric_limits<size_t>::max();
  std::atomic<bool> Draining{false};
  // Called on an I/O thread once it has no connection left while Draining.
  std::function<void()> WorkerDrained;
};

class Worker;

// One client connection: its socket, its protocol state and its deadline.
// Lives on one worker's thread; has exactly one read or write pending except
// while its own completion handler runs or while a deferred request of it
// waits for its Completion.
class Connection {
 public:
  Connection(Worker& worker, Socket socket, std::string ip);

  void Start();
  // Closes the socket at once; the pending operation then ends the
  // connection.
  void Kill();
  // Orderly shutdown: closes the connection if it waits for a request,
  // else lets the request under way finish first.
  void Drain();

  SteadyClock::time_point deadline;
  bool killed = false;
  bool pending = false;
  Connection* prev = nullptr;
  Connection* next = nullptr;
  // The worker's idle connections, longest-idle first.
  bool Idle = false;
  Connection* IdlePrev = nullptr;
  Connection* IdleNext = nullptr;

 private:
  void Read();
  void OnRead(const error_code& ec, size_t n);
  void Continue();
  void Write();
  void Linger();
  void discard();
  void End();
  void resumed();

  Worker& worker_;
  Socket socket_;
  Protocol protocol_;
  SteadyClock::time_point request_deadline_;
  uint64_t requests_seen_ = 1;  // the first request's time runs from the connect
  bool reading_ = false;        // the pending operation reads a request
};

// One I/O thread: an io_context, the connections on it and the sweep timer.
class Worker {
 public:
  Worker(const Engine& engine, ServingState& state)
      : engine(engine), options(engine.options()), State(state), sweep_(ioc) {}
  ~Worker() {
    while (head_ != nullptr) Remove(head_);
  }

  void Begin() {
    ArmSweep();
    thread_ = std::thread([this] { Run(); });
  }
  // Stops the thread and closes every connection.
  void End() {
    ioc.stop();
    if (thread_.joinable()) thread_.join();
    while (head_ != nullptr) Remove(head_);
  }

  // Takes a freshly accepted socket (on this worker's thread), counted in
  // ServingState::Live already.
  void Adopt(Socket socket) {
    if (State.Draining.load()) {
      refuse(socket);
      noteDrained();
      return;
    }
    // Over the limit: the longest-idle connection makes room, else the new
    // one is refused.
    if (State.Live.load() > State.MaxConnections && !ShedIdle()) {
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
    c->next = head_;
    if (head_ != nullptr) head_->prev = c;
    head_ = c;
    c->Start();
  }

  void Remove(Connection* c) {
    Unidle(c);
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (head_ == c) head_ = c->next;
    delete c;
    State.Live.fetch_sub(1);
    if (head_ == nullptr) noteDrained();
  }

  // `c` waits for a request: it goes to the end of the idle list.
  void MarkIdle(Connection* c) {
    if (c->Idle) return;
    c->Idle = true;
    c->IdlePrev = idleTail_;
    c->IdleNext = nullptr;
    if (idleTail_ != nullptr) {
      idleTail_->IdleNext = c;
    } else {
      idleHead_ = c;
    }
    idleTail_ = c;
  }

  void Unidle(Connection* c) {
    if (!c->Idle) return;
    c->Idle = false;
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

  // Closes the longest-idle connection; false when none is idle.
  bool ShedIdle() {
    Connection* c = idleHead_;
    if (c == nullptr) return false;
    Unidle(c);
    c->Kill();
    return true;
  }

  // Orderly shutdown of this thread's connections.
  void BeginDrain() {
    for (Connection* c = head_; c != nullptr;) {
      Connection* next = c->next;
      c->Drain();
      c = next;
    }
    if (head_ == nullptr) noteDrained();
  }

  const Engine& engine;
  const Options& options;
  ServingState& State;
  asio::io_context ioc{1};
  std::array<char, 4096> discard;  // what lingering connections read is dropped here

 private:
  void refuse(Socket& socket) {
    error_code ec;
    socket.close(ec);
    State.Live.fetch_sub(1);
  }

  void noteDrained() {
    if (!State.Draining.load() || drained_ || head_ != nullptr) return;
    drained_ = true;
    if (State.WorkerDrained) State.WorkerDrained();
  }

  // Runs the io_context round by round: the handlers that are ready, then
  // the request log lines they produced in one write.
  void Run() {
    SetLogBatching(true);
    RunGuarded("I/O", [this] {
      while (ioc.run_one() != 0) {
        ioc.poll();
        FlushLogs();
      }
    });
    SetLogBatching(false);
  }

  void ArmSweep() {
    sweep_.expires_after(options.sweep_interval);
    sweep_.async_wait([this](const error_code& ec) {
      if (ec) return;
      Sweep();
      ArmSweep();
    });
  }

  void Sweep() {
    const auto now = SteadyClock::now();
    for (Connection* c = head_; c != nullptr;) {
      Connection* next = c->next;
      if (!c->killed && now >= c->deadline) c->Kill();
      // A connection left without an operation (a handler threw past it, or
      // its deferred request is still out) has nothing that would end it.
      if (c->killed && !c->pending) Remove(c);
      c = next;
    }
  }

  asio::steady_timer sweep_;
  Connection* head_ = nullptr;
  Connection* idleHead_ = nullptr;
  Connection* idleTail_ = nullptr;
  bool drained_ = false;
  std::thread thread_;
};

Connection::Connection(Worker& worker, Socket socket, std::string ip)
    : worker_(worker), socket_(std::move(socket)), protocol_(worker.engine, std::move(ip)) {
  protocol_.Attach(worker.ioc, [this] { resumed(); });
}

void Connection::Start() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  deadline = SteadyClock::now() + worker_.options.request_timeout;
  request_deadline_ = deadline;
  worker_.MarkIdle(this);
  Read();
}

void Connection::Kill() {
  killed = true;
  worker_.Unidle(this);
  error_code ec;
  socket_.close(ec);
}

void Connection::Drain() {
  protocol_.Drain();
  if (!killed && reading_ && protocol_.Closing()) Kill();
}

void Connection::End() {
  pending = false;
  worker_.Remove(this);
}

void Connection::Read() {
  std::span<char> space = protocol_.ReadSpace();
  pending = true;
  reading_ = true;
  socket_.async_read_some(asio::buffer(space.data(), space.size()),
                          [this](const error_code& ec, size_t n) { OnRead(ec, n); });
}

void Connection::OnRead(const error_code& ec, size_t n) {
  pending = false;
  reading_ = false;
  if (ec || killed) return End();
  worker_.Unidle(this);
  protocol_.Received(n);
  if (protocol_.InRequest() && protocol_.RequestsBegun() != requests_seen_) {
    request_deadline_ = SteadyClock::now() + worker_.options.request_timeout;
  }
  requests_seen_ = protocol_.RequestsBegun();
  Continue();
}

void Connection::Continue() {
  if (!protocol_.Output().empty()) return Write();
  if (protocol_.Closing()) return Linger();
  if (protocol_.Deferred()) {
    // Completed while this connection was busy writing: goes on now.
    if (protocol_.Resume()) return Continue();
    // The answer has until the request timeout; resumed goes on.
    deadline = SteadyClock::now() + worker_.options.request_timeout;
    return;
  }
  if (protocol_.InRequest()) {
    deadline = request_deadline_;
  } else {
    deadline = SteadyClock::now() + worker_.options.idle_timeout;
    worker_.MarkIdle(this);
  }
  Read();
}

void Connection::resumed() {
  if (killed || pending) return;
  if (protocol_.Resume()) Continue();
}

void Connection::Write() {
  deadline = SteadyClock::now() + worker_.options.write_timeout;
  std::string_view out = protocol_.Output();
  pending = true;
  asio::async_write(socket_, asio::buffer(out.data(), out.size()),
                    [this](const error_code& ec, size_t) {
                      pending = false;
                      if (ec || killed) return End();
                      protocol_.OutputSent();
                      Continue();
                    });
}

void Connection::Linger() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return End();
  deadline = SteadyClock::now() + worker_.options.linger_timeout;
  discard();
}

void Connection::discard() {
  pending = true;
  socket_.async_read_some(asio::buffer(worker_.discard), [this](const error_code& ec, size_t) {
    pending = false;
    if (ec || killed) return End();
    discard();
  });
}

struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};

base::Result<ListenAddress> ParseAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("missing port in address");
  ListenAddress out;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Fail("too many colons in address");
  }
  out.host = std::string(host);
  std::string_view port = address.substr(colon + 1);
  auto res = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || res.ec != std::errc() || res.ptr != port.data() + port.size()) {
    return base::Fail("invalid port \"" + std::string(port) + "\"");
  }
  return out;
}

// The connections a descriptor limit leaves room for: the soft limit less
// the descriptors open now and a reserve.
size_t ConnectionsAllowed() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<size_t>::max();
  }
  size_t open = 64;  // when /proc cannot tell
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    open = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ++open;
    }
    ::closedir(dir);
  }
  constexpr size_t kReserve = 32;
  const auto limit = static_cast<size_t>(rl.rlim_cur);
  return limit > open + kReserve ? limit - open - kReserve : 1;
}

}  // namespace

struct Server::Impl {
  explicit Impl(const Engine& e)
      : engine(e), acceptor(accept_ioc), retry(accept_ioc), GraceTimer(accept_ioc) {}
  ~Impl() {
    if (Spare >= 0) ::close(Spare);
  }

  base::Status Open(std::string_view address);
  void Accept();
  void OnShortage(int errnoValue);
  void BeginShutdown(std::chrono::milliseconds grace);

  const Engine& engine;
  ServingState State;
  // Declared before the listener's io_context so that they outlive it: an
  // accept still pending there holds a socket of a worker's io_context.
  std::vector<std::unique_ptr<Worker>> workers;
  size_t next = 0;
  asio::io_context accept_ioc{1};
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::chrono::milliseconds backoff{0};
  std::optional<base::Error> failure;
  std::atomic<bool> stopped{false};
  std::string address;
  // Kept open to be given up when descriptors run out, so that the waiting
  // connection can be accepted and closed.
  int Spare = -1;
  asio::steady_timer GraceTimer;
  bool ShuttingDown = false;
  size_t WorkersDraining = 0;
};

base::Status Server::Impl::Open(std::string_view addr) {
  address = std::string(addr);
  auto fail = [&](std::string_view step, const error_code& ec) {
    return base::FailWrap("listen tcp " + address,
                          base::Error(std::string(step) + ": " + Describe(ec)));
  };
  auto parsed = ParseAddress(addr);
  if (!parsed) return base::FailWrap("listen tcp " + address, parsed.error());

  std::vector<tcp::endpoint> candidates;
  if (parsed->host.empty()) {
    // Every interface: IPv6 and IPv4 on one dual-stack socket where the
    // system has IPv6, IPv4 alone otherwise.
    candidates.emplace_back(asio::ip::address_v6::any(), parsed->port);
    candidates.emplace_back(asio::ip::address_v4::any(), parsed->port);
  } else {
    error_code ec;
    asio::ip::address a = asio::ip::make_address(parsed->host, ec);
    if (!ec) {
      candidates.emplace_back(a, parsed->port);
    } else {
      tcp::resolver resolver(accept_ioc);
      auto results = resolver.resolve(parsed->host, std::to_string(parsed->port), ec);
      if (ec || results.empty()) return fail("lookup " + parsed->host, ec);
      candidates.push_back(results.begin()->endpoint());
    }
  }

  error_code ec;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    const bool last = i + 1 == candidates.size();
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      if (!last) continue;  // no IPv6 here
      return fail("socket", ec);
    }
    if (ep.address().is_v6() && parsed->host.empty()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      if (!last &&
          (ec.value() == EADDRNOTAVAIL || ec == asio::error::address_family_not_supported)) {
        continue;
      }
      return fail("bind", ec);
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    return base::Ok();
  }
  return fail("bind", ec);
}

void Server::Impl::Accept() {
  Worker& w = *workers[next];
  next = (next + 1) % workers.size();
  acceptor.async_accept(w.ioc, [this, &w](const error_code& ec, Socket socket) {
    if (!ec) {
      backoff = std::chrono::milliseconds(0);
      State.Live.fetch_add(1);
      asio::post(w.ioc, [&w, s = std::move(socket)]() mutable { w.Adopt(std::move(s)); });
      Accept();
      return;
    }
    if (stopped.load() || ShuttingDown || ec == asio::error::operation_aborted) return;
    if (Transient(ec)) {
      if (!Shortage(ec)) {
        Accept();
        return;
      }
      OnShortage(ec.value());
      // Out of descriptors or memory: wait a little before the next try.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(1)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      retry.expires_after(backoff);
      retry.async_wait([this](const error_code& e) {
        if (!e && !ShuttingDown) Accept();
      });
      return;
    }
    failure = base::Error::Wrap("accept tcp " + address, base::Error(Describe(ec)));
    accept_ioc.stop();
  });
}

void Server::Impl::OnShortage(int errnoValue) {
  // The Spare descriptor lets the connection that waits longest be accepted
  // and closed at once: its client learns now, not after its own time-out.
  if (Spare >= 0 && (errnoValue == EMFILE || errnoValue == ENFILE)) {
    ::close(Spare);
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    Spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  // Idle kept-alive connections make room, the longest-idle first.
  for (auto& w : workers) asio::post(w->ioc, [&w = *w] { w.ShedIdle(); });
}

void Server::Impl::BeginShutdown(std::chrono::milliseconds grace) {
  if (ShuttingDown) return;
  ShuttingDown = true;
  error_code ec;
  acceptor.close(ec);
  retry.cancel();
  WorkersDraining = workers.size();
  State.WorkerDrained = [this] {
    asio::post(accept_ioc, [this] {
      if (--WorkersDraining == 0) accept_ioc.stop();
    });
  };
  State.Draining.store(true);  // after WorkerDrained, which the I/O threads then call
  GraceTimer.expires_after(grace);
  GraceTimer.async_wait([this](const error_code& e) {
    if (!e) accept_ioc.stop();
  });
  for (auto& w : workers) asio::post(w->ioc, [&w = *w] { w.BeginDrain(); });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
  for (auto& w : impl_->workers) w->End();
}

base::Result<std::shared_ptr<Server>> Server::Listen(const Engine& engine,
                                                     std::string_view address) {
  auto impl = std::make_unique<Impl>(engine);
  if (auto st = impl->Open(address); !st) return base::Fail(st.error());
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

int Server::DefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

base::Status Server::Serve() {
  Impl& s = *impl_;
  if (!s.stopped.load()) {
    const int n = s.engine.options().threads > 0 ? s.engine.options().threads : DefaultThreads();
    for (int i = 0; i < n; ++i) s.workers.push_back(std::make_unique<Worker>(s.engine, s.State));
    s.State.MaxConnections = s.engine.options().MaxConnections != 0
                                 ? s.engine.options().MaxConnections
                                 : ConnectionsAllowed();
    s.Spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (auto& w : s.workers) w->Begin();
    s.Accept();
    RunGuarded("listener", [&s] { s.accept_ioc.run(); });
  }
  s.stopped.store(true);
  error_code ec;
  s.acceptor.close(ec);
  s.retry.cancel();
  s.GraceTimer.cancel();
  for (auto& w : s.workers) w->End();
  if (s.failure) return base::Fail(*s.failure);
  return base::Fail("http: server closed");
}

void Server::Stop() {
  impl_->stopped.store(true);
  impl_->accept_ioc.stop();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  Impl* s = impl_.get();
  asio::post(s->accept_ioc, [s, grace] { s->BeginShutdown(grace); });
}

}  // namespace veltra::platform::http
