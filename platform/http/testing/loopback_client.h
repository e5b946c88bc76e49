// A blocking HTTP/1.1 test client over one loopback TCP connection, for
// tests that talk to a server on 127.0.0.1 byte for byte.
#ifndef VELTRA_PLATFORM_HTTP_TESTING_LOOPBACK_CLIENT_H_
#define VELTRA_PLATFORM_HTTP_TESTING_LOOPBACK_CLIENT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veltra::platform::http::testing {

class LoopbackClient {
 public:
  // Connects to 127.0.0.1:`port` (TCP_NODELAY). Every read and write gives
  // up after `timeout`, so that a server that fails to answer fails the
  // test instead of hanging it.
  explicit LoopbackClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // Sends all of `bytes` as they are; false when the connection fails first.
  bool Send(std::string_view bytes);

  // One whole answer as it arrived: the head, and the body of its
  // Content-Length (none for a `head` request, a 1xx, 204 or 304 answer;
  // without Content-Length what arrives until the connection ends). ""
  // when the connection ends, fails or times out before a whole head (or a
  // Content-Length body) arrived. What follows stays for the next read.
  std::string ReadResponse(bool head = false);

  // True when the server closed the connection (end of file or reset) with
  // nothing more to read; false when bytes arrive (they stay for the next
  // read) or the read times out.
  bool ReadsEof();

  // Shuts the writing side: the server reads end of file, reading goes on.
  void ShutdownWrite();

  // Everything not yet read until the server closes the connection (a
  // reset counts as closing); none when it does not close within the time-
  // out or reading fails otherwise.
  std::optional<std::string> ReadToEnd();

 private:
  // Why the last read brought nothing.
  enum class End { kNone, kEof, kReset, kTimeout, kFailed };

  // Reads what is there into buf_: false on end of file, failure or time-
  // out (end_ tells which).
  bool fill();

  int fd_ = -1;
  End end_ = End::kNone;
  std::string buf_;
};

// The status of a raw answer ("HTTP/1.1 200 OK…" -> 200), 0 when it has none.
int StatusOf(std::string_view response);

// The body of a raw answer: what follows its head.
std::string BodyOf(std::string_view response);

}  // namespace veltra::platform::http::testing

#endif  // VELTRA_PLATFORM_HTTP_TESTING_LOOPBACK_CLIENT_H_
