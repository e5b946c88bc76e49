/*
 * Accepts TCP connections on one listening socket and spreads them over a set of I/O threads in
 * strict rotation. Listen parses the address and binds, so the port is known before Serve starts
 * the workers, arms the first accept and runs the accept loop on the calling thread. Each accepted
 * socket is posted to its worker's io_context. Stop and Shutdown act from other threads by
 * stopping that loop or posting to it, and Serve tears everything down once the loop returns.
 * Workers and listener share a ServingState that holds the connection counts, the connection limit
 * and the drain signal.
 */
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
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "veltra/platform/http/engine.h"
#include "veltra/platform/http/internal/http_metrics.h"
#include "veltra/platform/http/internal/worker.h"

namespace veltra::platform::http::internal {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using internal::RunGuarded;
using internal::ServingState;
using internal::Socket;
using internal::Worker;

// Lowers the first letter so that the text reads on after a prefix: "Address already in use"
// becomes "bind: address already in use".
std::string Describe(const error_code& ec) {
  std::string msg = ec.message();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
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
      // The cases are errno values, and the same number in another category, such as Asio's own
      // errors, means something else.
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// The transient failures for which trying again at once would most likely fail again. It looks at
// the value alone, so Transient has to have checked the category first.
bool Shortage(const error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
         ec.value() == ENOMEM;
}

struct ListenAddress {
  std::string Host;
  uint16_t Port = 0;
};

// Splits at the last colon: "[::1]:80" gives host "::1" and port 80, and ":80" gives an empty
// host. "1:2:3" leaves "1:2" as the host, which is refused because an IPv6 address needs brackets.
base::Result<ListenAddress> ParseAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return base::Fail(base::ErrorCode::kInvalidArgument, "missing port in address");
  ListenAddress out;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Fail(base::ErrorCode::kInvalidArgument, "too many colons in address");
  }
  out.Host = std::string(host);
  std::string_view port = address.substr(colon + 1);
  auto res = std::from_chars(port.data(), port.data() + port.size(), out.Port);
  // from_chars stops at the first character it cannot use, so "80x" is caught by the end pointer,
  // while 70000 overflows uint16_t and is caught by the error code.
  if (port.empty() || res.ec != std::errc() || res.ptr != port.data() + port.size()) {
    return base::Fail(base::ErrorCode::kInvalidArgument,
                      "invalid port \"" + std::string(port) + "\"");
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
      // Skips "." and "..". The descriptor opendir itself holds is counted too, so the result errs
      // low by one.
      if (e->d_name[0] != '.') ++open;
    }
    ::closedir(dir);
  }
  constexpr size_t kReserve = 32;
  const auto limit = static_cast<size_t>(rl.rlim_cur);
  // With a soft limit of 1024 and 40 descriptors open this gives 952. The sum is compared before
  // subtracting because size_t would wrap below zero; the floor is one connection.
  return limit > open + kReserve ? limit - open - kReserve : 1;
}

}  // namespace

// Apart from Stopped and State, what changes while serving is touched only on the thread that runs
// AcceptIoc, so it needs no lock. Other threads reach it by posting there.
struct Server::Impl {
  explicit Impl(const internal::EngineCore& e)
      : Engine(e), Acceptor(AcceptIoc), Retry(AcceptIoc), GraceTimer(AcceptIoc) {}
  ~Impl() {
    if (Spare >= 0) ::close(Spare);
  }

  base::Status Open(std::string_view address);
  void Accept();
  void OnShortage(int errnoValue);
  void BeginShutdown(std::chrono::milliseconds grace);

  const internal::EngineCore& Engine;
  ServingState State;
  // Declared before the listener's io_context so that they outlive it: an
  // accept still pending there holds a socket of a worker's io_context.
  std::vector<std::unique_ptr<Worker>> Workers;
  size_t Next = 0;
  asio::io_context AcceptIoc{1};
  tcp::acceptor Acceptor;
  asio::steady_timer Retry;
  std::chrono::milliseconds Backoff{0};
  // Set by the accept handler before it stops the loop, and read by Serve after the loop has
  // returned.
  std::optional<base::Error> Failure;
  std::atomic<bool> Stopped{false};
  std::string Address;
  // Kept open to be given up when descriptors run out, so that the waiting
  // connection can be accepted and closed.
  int Spare = -1;
  asio::steady_timer GraceTimer;
  bool ShuttingDown = false;
  size_t WorkersDraining = 0;
};

// Tries each candidate endpoint in order and keeps the first that listens. Only an empty host
// yields two; a host name contributes just the first address it resolves to.
base::Status Server::Impl::Open(std::string_view addr) {
  Address = std::string(addr);
  auto fail = [&](std::string_view step, const error_code& ec) {
    return base::FailWrap(
        "listen tcp " + Address,
        base::Error(base::ErrorCode::kUnavailable, std::string(step) + ": " + Describe(ec)));
  };
  auto parsed = ParseAddress(addr);
  if (!parsed) return base::FailWrap("listen tcp " + Address, parsed.error());

  std::vector<tcp::endpoint> candidates;
  if (parsed->Host.empty()) {
    // Every interface: IPv6 and IPv4 on one dual-stack socket where the
    // system has IPv6, IPv4 alone otherwise.
    candidates.emplace_back(asio::ip::address_v6::any(), parsed->Port);
    candidates.emplace_back(asio::ip::address_v4::any(), parsed->Port);
  } else {
    error_code ec;
    asio::ip::address a = asio::ip::make_address(parsed->Host, ec);
    if (!ec) {
      candidates.emplace_back(a, parsed->Port);
    } else {
      tcp::resolver resolver(AcceptIoc);
      auto results = resolver.resolve(parsed->Host, std::to_string(parsed->Port), ec);
      if (ec || results.empty()) return fail("lookup " + parsed->Host, ec);
      candidates.push_back(results.begin()->endpoint());
    }
  }

  error_code ec;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    const bool last = i + 1 == candidates.size();
    // A candidate that failed to bind leaves the acceptor open, and opening it again would be an
    // error.
    if (Acceptor.is_open()) Acceptor.close(ec);
    Acceptor.open(ep.protocol(), ec);
    if (ec) {
      if (!last) continue;  // no IPv6 here
      return fail("socket", ec);
    }
    if (ep.address().is_v6() && parsed->Host.empty()) {
      // Has to come before bind, after which the option can no longer change.
      Acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    Acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    Acceptor.bind(ep, ec);
    if (ec) {
      // Falls back to IPv4 only when the IPv6 address itself is unusable. A port already in use is
      // reported at once, not hidden by listening on IPv4 alone.
      if (!last &&
          (ec.value() == EADDRNOTAVAIL || ec == asio::error::address_family_not_supported)) {
        continue;
      }
      return fail("bind", ec);
    }
    Acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    return base::Ok();
  }
  return fail("bind", ec);
}

void Server::Impl::Accept() {
  Worker& w = *Workers[Next];
  Next = (Next + 1) % Workers.size();
  // The new socket belongs to the worker's io_context, while this handler runs on the listener's.
  // One accept is pending at a time, and each path that keeps listening arms the next.
  Acceptor.async_accept(w.Ioc, [this, &w](const error_code& ec, Socket socket) {
    if (!ec) {
      Backoff = std::chrono::milliseconds(0);
      // Counted before the hand-over, so a connection still queued for its worker is already in
      // Live.
      State.Live.fetch_add(1);
      asio::post(w.Ioc, [&w, s = std::move(socket)]() mutable { w.Adopt(std::move(s)); });
      Accept();
      return;
    }
    // An accept that succeeded just before shutdown arms another on the closed acceptor;
    // ShuttingDown keeps that error from being recorded as a Failure.
    if (Stopped.load() || ShuttingDown || ec == asio::error::operation_aborted) return;
    if (Transient(ec)) {
      if (!Shortage(ec)) {
        Accept();
        return;
      }
      OnShortage(ec.value());
      // Out of descriptors or memory: wait a little before the next try.
      Backoff = Backoff.count() == 0 ? std::chrono::milliseconds(1)
                                     : std::min(Backoff * 2, std::chrono::milliseconds(1000));
      // Shortages in a row wait 1, 2, 4 and so on up to 512 ms, then 1000 ms each time; a
      // successful accept resets the wait.
      Retry.expires_after(Backoff);
      Retry.async_wait([this](const error_code& e) {
        // Cancelling the timer does not recall a handler already queued with success, hence the
        // second check.
        if (!e && !ShuttingDown) Accept();
      });
      return;
    }
    Failure = base::Error::Wrap("accept tcp " + Address,
                                base::Error(base::ErrorCode::kUnavailable, Describe(ec)));
    AcceptIoc.stop();
  });
}

void Server::Impl::OnShortage(int errnoValue) {
  // When no idle connection can make room, the Spare descriptor lets the
  // connection that waits longest be accepted and closed at once: its client
  // learns now, not after its own time-out. While some can, the waiting
  // connections are kept for the room shedding makes.
  const bool canShed = State.Idle.load(std::memory_order_relaxed) > 0;
  // Giving up a descriptor helps only against a descriptor limit, not when buffers or memory are
  // short.
  if (!canShed && Spare >= 0 && (errnoValue == EMFILE || errnoValue == ENFILE)) {
    ::close(Spare);
    const int fd = ::accept4(Acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Counted here because no worker ever sees this connection.
      if (internal::HttpMetrics* m = Engine.Metrics(); m != nullptr) m->Shed();
      ::close(fd);
    }
    Spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  // Idle kept-alive connections make room, the longest-idle first.
  for (auto& w : Workers) asio::post(w->Ioc, [&w = *w] { w.ShedIdle(); });
}

// Runs on the listener's loop. A repeated call is ignored, so the first grace period stands.
void Server::Impl::BeginShutdown(std::chrono::milliseconds grace) {
  if (ShuttingDown) return;
  ShuttingDown = true;
  error_code ec;
  Acceptor.close(ec);
  Retry.cancel();
  WorkersDraining = Workers.size();
  State.WorkerDrained = [this] {
    // Workers report from their own threads; posting makes the countdown single-threaded. With two
    // workers the first report leaves 1 and the second stops the loop.
    asio::post(AcceptIoc, [this] {
      if (--WorkersDraining == 0) AcceptIoc.stop();
    });
  };
  State.Draining.store(true);  // after WorkerDrained, which the I/O threads then call
  GraceTimer.expires_after(grace);
  // Ends the loop if some worker has not drained in time. Whichever comes first, the last report
  // or this timer, lets Serve go on to close what remains.
  GraceTimer.async_wait([this](const error_code& e) {
    if (!e) AcceptIoc.stop();
  });
  for (auto& w : Workers) asio::post(w->Ioc, [&w = *w] { w.BeginDrain(); });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
  // Serve has already ended these workers if it ran to its end, so End has to bear being called
  // twice.
  for (auto& w : impl_->Workers) w->End();
}

base::Result<std::shared_ptr<Server>> Server::Listen(const internal::EngineCore& engine,
                                                     std::string_view address) {
  auto impl = std::make_unique<Impl>(engine);
  if (auto st = impl->Open(address); !st) return base::Fail(st.error());
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const {
  error_code ec;
  // On a closed acceptor the endpoint is a default one, so the port reads 0.
  return impl_->Acceptor.local_endpoint(ec).port();
}

int Server::DefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Used when the mask cannot be read; hardware_concurrency may itself return 0 for unknown.
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

base::Status Server::Serve() {
  Impl& s = *impl_;
  if (!s.Stopped.load()) {
    const int n =
        s.Engine.GetOptions().Threads > 0 ? s.Engine.GetOptions().Threads : DefaultThreads();
    // The list must be complete before the first Accept, which indexes it and takes its size for
    // the rotation. The limit is likewise set before any worker begins.
    for (int i = 0; i < n; ++i) s.Workers.push_back(std::make_unique<Worker>(s.Engine, s.State));
    s.State.MaxConnections = s.Engine.GetOptions().MaxConnections != 0
                                 ? s.Engine.GetOptions().MaxConnections
                                 : ConnectionsAllowed();
    s.Spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (auto& w : s.Workers) w->Begin();
    s.Accept();
    // A Stop that arrives after the check above is not lost: a stopped io_context makes run return
    // at once.
    RunGuarded("listener", [&s] { s.AcceptIoc.run(); });
  }
  s.Stopped.store(true);
  error_code ec;
  s.Acceptor.close(ec);
  s.Retry.cancel();
  s.GraceTimer.cancel();
  // The loop has returned by now, so no further socket can be posted to a worker while it ends.
  for (auto& w : s.Workers) w->End();
  if (s.Failure) return base::Fail(*s.Failure);
  // An orderly stop also comes back as an error, so callers tell it from a listener failure by its
  // text.
  return base::Fail(base::ErrorCode::kUnavailable, "http: server closed");
}

void Server::Stop() {
  // The flag covers a Stop before Serve, which then starts no workers; stopping the loop covers
  // one during it.
  impl_->Stopped.store(true);
  impl_->AcceptIoc.stop();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  Impl* s = impl_.get();
  // The posted call waits in the queue until Serve runs the loop, by which time Workers is filled.
  asio::post(s->AcceptIoc, [s, grace] { s->BeginShutdown(grace); });
}

}  // namespace veltra::platform::http::internal
