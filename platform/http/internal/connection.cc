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
}  // namespace veltra::platform::http::internal
