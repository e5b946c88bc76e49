// One listening socket and the I/O threads that serve its connections.
//
// The listener accepts on its own thread and hands each connection, in
// turn, to one of N I/O threads (worker.h: one io_context each, serving
// connection.h's connections). A connection stays on its thread for life,
// so nothing of it is locked. Each thread keeps its connections in a list
// and sweeps it periodically, closing connections
// past their deadline (request, idle, write or linger timeout, or the time a
// deferred request has for its answer: the request timeout).
//
// Connections are bounded by Options::MaxConnections and the descriptor
// limit; when either is reached, idle kept-alive connections are closed to
// make room, the longest-idle first.
//
// The socket has SO_REUSEADDR but not SO_REUSEPORT: a second server can
// never share the port.
#ifndef VELTRA_PLATFORM_HTTP_INTERNAL_SERVER_H_
#define VELTRA_PLATFORM_HTTP_INTERNAL_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "veltra/base/error.h"

namespace veltra::platform::http::internal {

class EngineCore;

class Server {
 public:
  // Binds and listens on `address` ("host:port", host empty for every
  // interface, "[::1]:80" for IPv6). `engine` (an Engine) must outlive the
  // server.
  static base::Result<std::shared_ptr<Server>> Listen(const internal::EngineCore& engine,
                                                      std::string_view address);

  ~Server();

  // The bound port.
  uint16_t Port() const;

  // Serves on this thread (plus the I/O threads) until Stop or a failure of
  // the listener; then closes every connection and returns the failure, or
  // "http: server closed".
  base::Status Serve();

  // Makes Serve return. Safe from any thread, before or during Serve.
  void Stop();

  // Makes Serve return after an orderly shutdown (Engine::Shutdown): no new
  // connection, idle ones closed, the requests under way answered within
  // `grace`, then everything closed. Safe from any thread; takes effect once
  // Serve runs.
  void Shutdown(std::chrono::milliseconds grace);

  // The number of I/O threads Options::threads == 0 gives: the CPUs in the
  // process's affinity mask.
  static int DefaultThreads();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltra::platform::http::internal

#endif  // VELTRA_PLATFORM_HTTP_INTERNAL_SERVER_H_
