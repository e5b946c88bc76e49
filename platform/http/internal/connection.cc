/*
 * Drives one client connection as a chain of asynchronous socket operations, begun by Start. Bytes
 * read go to the protocol, whose state then tells proceed whether to send, linger, wait for a
 * deferred answer or read again. Completion handlers end the connection on an error or once Killed
 * is set, so Kill only has to close the socket.
 */
#include "veltra/platform/http/internal/connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <string_view>
#include <utility>

#include "veltra/platform/http/engine.h"
#include "veltra/platform/http/internal/worker.h"

namespace veltra::platform::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

Connection::Connection(Worker& worker, Socket socket, std::string ip)
    : worker_(worker), socket_(std::move(socket)), protocol_(worker.Engine, std::move(ip)) {
  protocol_.Attach(worker.Ioc, [this] { resumed(); });
}

void Connection::Start() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  Deadline = SteadyClock::now() + worker_.Opts.RequestTimeout;
  requestDeadline_ = Deadline;
  worker_.MarkIdle(this);
  read();
}

void Connection::Kill() {
  Killed = true;
  worker_.Unidle(this);
  error_code ec;
  socket_.close(ec);
}

void Connection::Drain() {
  protocol_.Drain();
  // A pending write or discard is left alone, so an answer being sent is not cut off; proceed sees
  // Closing after the write.
  if (!Killed && reading_ && protocol_.Closing()) Kill();
}

void Connection::end() {
  Pending = false;
  worker_.Remove(this);
}

void Connection::read() {
  std::span<char> space = protocol_.ReadSpace();
  Pending = true;
  reading_ = true;
  socket_.async_read_some(asio::buffer(space.data(), space.size()),
                          [this](const error_code& ec, size_t n) { onRead(ec, n); });
}

void Connection::onRead(const error_code& ec, size_t n) {
  Pending = false;
  reading_ = false;
  if (ec || Killed) return end();
  worker_.Unidle(this);
  protocol_.Received(n);
  // The time limit runs from a request's first bytes, so a client sending it in small pieces gains
  // no time. The first request has count 1, equal to the initial requestsSeen_, and keeps the
  // deadline from Start; a second, still incomplete, gets a new one.
  if (protocol_.InRequest() && protocol_.RequestsBegun() != requestsSeen_) {
    requestDeadline_ = SteadyClock::now() + worker_.Opts.RequestTimeout;
  }
  requestsSeen_ = protocol_.RequestsBegun();
  proceed();
}

void Connection::proceed() {
  // Output comes before Closing, as the last answer must still be sent.
  if (!protocol_.Output().empty()) return write();
  if (protocol_.Closing()) return linger();
  if (protocol_.Deferred()) {
    // Completed while this connection was busy writing: goes on now.
    if (protocol_.Resume()) return proceed();
    // The answer has until the request timeout; resumed goes on.
    Deadline = SteadyClock::now() + worker_.Opts.RequestTimeout;
    return;
  }
  if (protocol_.InRequest()) {
    Deadline = requestDeadline_;
  } else {
    Deadline = SteadyClock::now() + worker_.Opts.IdleTimeout;
    worker_.MarkIdle(this);
  }
  read();
}

void Connection::resumed() {
  // During a write, its handler reaches proceed, which resumes the request itself.
  if (Killed || Pending) return;
  if (protocol_.Resume()) proceed();
}

void Connection::write() {
  Deadline = SteadyClock::now() + worker_.Opts.WriteTimeout;
  std::string_view out = protocol_.Output();
  Pending = true;
  asio::async_write(socket_, asio::buffer(out.data(), out.size()),
                    [this](const error_code& ec, size_t) {
                      Pending = false;
                      if (ec || Killed) return end();
                      protocol_.OutputSent();
                      proceed();
                    });
}

void Connection::linger() {
  error_code ec;
  // Ends only the sending side: closing with unread input could reset the connection and lose the
  // client the last answer.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return end();
  Deadline = SteadyClock::now() + worker_.Opts.LingerTimeout;
  discard();
}

void Connection::discard() {
  Pending = true;
  socket_.async_read_some(asio::buffer(worker_.Discard), [this](const error_code& ec, size_t) {
    Pending = false;
    if (ec || Killed) return end();
    discard();
  });
}
}  // namespace veltra::platform::http::internal
