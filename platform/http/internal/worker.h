// One I/O thread of a server (server.h): an io_context, the connections on
// it and the sweep that closes those past their deadline.
#ifndef VELTRA_PLATFORM_HTTP_INTERNAL_WORKER_H_
#define VELTRA_PLATFORM_HTTP_INTERNAL_WORKER_H_

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "veltra/platform/http/internal/connection.h"
#include "veltra/platform/log/log.h"

namespace veltra::platform::http {

struct Options;

namespace internal {

class EngineCore;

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

// What the listener and the I/O threads share.
struct ServingState {
  std::atomic<size_t> Live{0};  // connections accepted and not yet ended
  std::atomic<size_t> Idle{0};  // of those, idle ones that may be shed
  size_t MaxConnections = std::numeric_limits<size_t>::max();
  std::atomic<bool> Draining{false};
  // Called on an I/O thread once it has no connection left while Draining.
  std::function<void()> WorkerDrained;
};

// Everything but the constructor, Begin and End runs on the worker's thread.
class Worker {
 public:
  Worker(const EngineCore& engine, ServingState& state);
  ~Worker();

  // Starts the thread.
  void Begin();
  // Stops the thread and closes every connection.
  void End();

  // Takes a freshly accepted socket, counted in ServingState::Live already.
  void Adopt(Socket socket);

  // Ends and deletes `c`.
  void Remove(Connection* c);

  // `c` waits for a request: it goes to the end of the idle list.
  void MarkIdle(Connection* c);
  // `c` leaves the idle list, if it is on it.
  void Unidle(Connection* c);

  // Closes the longest-idle connection; false when none is idle.
  bool ShedIdle();

  // Orderly shutdown of this thread's connections.
  void BeginDrain();

  const EngineCore& Engine;
  const Options& Opts;
  ServingState& State;
  boost::asio::io_context Ioc{1};
  std::array<char, 4096> Discard;  // what lingering connections read is dropped here

 private:
  void refuse(Socket& socket);
  void noteDrained();
  // Runs the io_context round by round: the handlers that are ready, then
  // the request log lines they produced in one write.
  void run();
  void armSweep();
  void sweep();

  boost::asio::steady_timer sweep_;
  Connection* head_ = nullptr;
  Connection* idleHead_ = nullptr;
  Connection* idleTail_ = nullptr;
  bool drained_ = false;
  std::thread thread_;
};

}  // namespace internal
}  // namespace veltra::platform::http

#endif  // VELTRA_PLATFORM_HTTP_INTERNAL_WORKER_H_
