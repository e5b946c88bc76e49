// The server side of one HTTP/1.1 connection, without the socket: bytes
// read from the client go in, the answers to send come out.
//
// Requests are parsed as they arrive (pipelined ones included) and answered
// in order by the engine's handler chains; every answer of one batch of
// input is appended to one output buffer, to be sent with one write. The
// parse buffer, the output buffer and the request's storage are kept and
// reused from request to request.
//
// A header over Options::header_limit gets 431, a body over
// Options::body_limit 413, any other malformed request 400; after such an
// answer, after "Connection: close", an HTTP/1.0 request without
// keep-alive, or an exception that escaped the handlers, the connection is
// closing: no more input is read.
#ifndef VELTRA_PLATFORM_HTTP_INTERNAL_PROTOCOL_H_
#define VELTRA_PLATFORM_HTTP_INTERNAL_PROTOCOL_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "veltra/platform/http/engine.h"

namespace veltra::platform::http {

class Protocol {
 public:
  // `engine` must outlive the Protocol; `remote_ip` is the client's address.
  Protocol(const Engine& engine, std::string remote_ip);
  ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // Room for the next read from the client (never empty).
  std::span<char> ReadSpace();

  // Takes `n` bytes just read into ReadSpace() and answers every request
  // they complete.
  void Received(size_t n);

  // Copies `data` into ReadSpace() piece by piece and calls Received (for
  // tests and benchmarks).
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

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltra::platform::http

#endif  // VELTRA_PLATFORM_HTTP_INTERNAL_PROTOCOL_H_
