// One client connection of a server (server.h): its socket, its protocol
// state and its deadline.
#ifndef VELTRA_PLATFORM_HTTP_INTERNAL_CONNECTION_H_
#define VELTRA_PLATFORM_HTTP_INTERNAL_CONNECTION_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "veltra/platform/http/internal/protocol.h"

namespace veltra::platform::http::internal {

// Sockets bound to their io_context's own executor, with no type erasure
// between an operation and its completion.
using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

class Worker;

// Lives on one worker's thread; has exactly one read or write pending except
// while its own completion handler runs or while a deferred request of it
// waits for its Completion. Its worker keeps it in two lists (all its
// connections, and the idle ones) through the links below.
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

  std::chrono::steady_clock::time_point Deadline;
  bool Killed = false;
  bool Pending = false;
  Connection* Prev = nullptr;
  Connection* Next = nullptr;
  // The worker's idle connections, longest-idle first.
  bool Idle = false;
  Connection* IdlePrev = nullptr;
  Connection* IdleNext = nullptr;

 private:
  void read();
  void onRead(const boost::system::error_code& ec, size_t n);
  void proceed();
  void write();
  void linger();
  void discard();
  void end();
  void resumed();

  Worker& worker_;
  Socket socket_;
  Protocol protocol_;
  std::chrono::steady_clock::time_point requestDeadline_;
  uint64_t requestsSeen_ = 1;  // the first request's time runs from the connect
  bool reading_ = false;       // the pending operation reads a request
};

}  // namespace veltra::platform::http::internal

#endif  // VELTRA_PLATFORM_HTTP_INTERNAL_CONNECTION_H_
