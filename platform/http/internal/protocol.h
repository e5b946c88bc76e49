// The server side of one HTTP/1.1 connection, without the socket: bytes
// read from the client go in, the answers to send come out.
//
// Requests are parsed as they arrive (pipelined ones included) and answered
// in order by the engine's handler chains; the answers are appended to one
// output buffer, to be sent with one write. No further request is taken
// while that buffer holds more than Options::OutputLimit bytes: the rest of
// the input waits until OutputSent. The parse buffer, the output buffer and
// the request's storage are kept and reused from request to request, except
// what one large request grew past a few tens of KiB, which is given back.
//
// A header over Options::HeaderLimit gets 431, a body over
// Options::BodyLimit 413, a chunk-size line (with its extensions) over
// kChunkLineLimit 400, a trailer section over the header limit 431, any
// other malformed request 400; after such an answer, after "Connection:
// close", an HTTP/1.0 request without keep-alive, or an exception that
// escaped the handlers, the connection is closing: no more input is read.
// So the input held unparsed never exceeds the header limit plus
// kChunkLineLimit plus one read.
//
// A request deferred by its handlers (Context::Defer) holds everything
// behind it until it completes: Deferred() is true, no input is taken.
#ifndef VELTRA_PLATFORM_HTTP_INTERNAL_PROTOCOL_H_
#define VELTRA_PLATFORM_HTTP_INTERNAL_PROTOCOL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace veltra::platform::http::internal {

class EngineCore;

// The longest chunk-size line (size and extensions) of a chunked body.
inline constexpr size_t kChunkLineLimit = 4 * 1024;

class Protocol {
 public:
  // `engine` (an Engine) must outlive the Protocol; `remoteIp` is the
  // client's address.
  Protocol(const internal::EngineCore& engine, std::string remoteIp);
  // Detaches (see Attach). A deferred request's Context lives on until its
  // Completion is done with it.
  ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // Room for the next read from the client (never empty).
  std::span<char> ReadSpace();

  // Takes `n` bytes just read into ReadSpace() and answers every request
  // they complete.
  void Received(size_t n);

  // For tests and benchmarks: copies `data` into ReadSpace() piece by piece
  // and calls Received. The server never calls it. It sends nothing:
  // requests held back by Options::OutputLimit wait until OutputSent.
  void Feed(std::string_view data);

  // The answers waiting to be sent; empty when there are none.
  std::string_view Output() const;

  // The whole of Output() has been sent.
  void OutputSent();

  // True once the connection is to be closed after Output() is sent.
  bool Closing() const;

  // True while a request has begun to arrive but is not yet complete.
  bool InRequest() const;

  // The number of requests begun on this connection so far.
  uint64_t RequestsBegun() const;

  // True when the output is empty and input may be read: not closing, no
  // request deferred.
  bool WantsInput() const;

  // True while no request has begun and nothing is to be sent: a kept-alive
  // connection waiting for its next request.
  bool Idle() const;

  // Deferred answers. Once attached, a completed deferred request makes
  // `ioc` run `resumable` (on its own thread), which should then call
  // Resume. Unattached (tests), Resume is to be polled. Call Attach once,
  // before input arrives, on the thread that runs `ioc`; `ioc` must outlive
  // the Protocol.
  void Attach(boost::asio::io_context& ioc, std::function<void()> resumable);

  // True while a deferred request waits for its Completion.
  bool Deferred() const;

  // When the deferred request has completed: takes its answer into Output()
  // and goes on with the input already received. True if it did.
  bool Resume();

  // Orderly shutdown: the request under way (arrived in part, being
  // handled or deferred) is still answered, with "Connection: close"; no
  // further request is taken.
  void Drain();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltra::platform::http::internal

#endif  // VELTRA_PLATFORM_HTTP_INTERNAL_PROTOCOL_H_
