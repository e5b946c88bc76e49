// What an Engine serves with (Engine::New).
#ifndef VELTRA_PLATFORM_HTTP_OPTIONS_H_
#define VELTRA_PLATFORM_HTTP_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <memory>

namespace veltra::platform::metrics {
class Registry;
}  // namespace veltra::platform::metrics

namespace veltra::platform::http {

// Limits and timeouts of serving. Every connection lives on one I/O thread;
// deadlines are checked by one sweep per thread every `SweepInterval`, so a
// timeout fires up to that much late.
struct Options {
  // The request line and header fields together; larger requests get 431.
  size_t HeaderLimit = 8 * 1024;
  // The body after removing chunked coding; larger bodies get 413.
  size_t BodyLimit = 1024 * 1024;
  // Time for a whole request to arrive, from its first byte (for a new
  // connection: from the connect). Slower clients are disconnected. Also
  // the time a deferred request (Context::Defer) has for its answer; past
  // it the connection is closed and Complete only releases the request.
  std::chrono::milliseconds RequestTimeout{10'000};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds IdleTimeout{60'000};
  // Time for the client to take an answer.
  std::chrono::milliseconds WriteTimeout{10'000};
  // After an error answer or "Connection: close" the engine stops sending
  // and reads and drops what the client still sends for up to this long,
  // so that the client sees the answer rather than a reset.
  std::chrono::milliseconds LingerTimeout{1'000};
  std::chrono::milliseconds SweepInterval{250};
  // I/O threads; 0 means one per CPU the process may run on.
  int Threads = 0;
  // While a connection's unsent answers exceed this, it takes no further
  // request from its input (nor reads any): a client that does not read
  // its answers holds at most this plus one answer.
  size_t OutputLimit = 64 * 1024;
  // Connections served at once; 0 means the soft descriptor limit
  // (RLIMIT_NOFILE, read when serving starts) less the descriptors then
  // open and a reserve of 32. A connection accepted beyond it makes its I/O
  // thread close its longest-idle kept-alive connection, or, when that
  // thread has none, is closed at once. Running out of descriptors anyway
  // (EMFILE, ENFILE) has the same effect: every I/O thread closes its
  // longest-idle connection, and when none is idle anywhere the listener,
  // which keeps one descriptor spare for this, accepts the waiting
  // connection and closes it at once.
  size_t MaxConnections = 0;
  // Where the engine counts its requests by route and status, their
  // durations, and its open and shed connections (the series are listed in
  // internal/http_metrics.h); none when null. Several engines may share one
  // registry: they then add up.
  std::shared_ptr<metrics::Registry> Metrics{};
};

}  // namespace veltra::platform::http

#endif  // VELTRA_PLATFORM_HTTP_OPTIONS_H_
