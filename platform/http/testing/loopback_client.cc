#include "veltra/platform/http/testing/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "veltra/platform/http/decode.h"

namespace veltra::platform::http::testing {
namespace {

// The Content-Length of the head `head` (status line and fields), if any.
std::optional<size_t> ContentLength(std::string_view head) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    head.remove_prefix(at + 2);
    at = head.find("\r\n");
    const std::string_view line = head.substr(0, at);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !EqualsIgnoreCase(line.substr(0, colon), "Content-Length")) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc()) return n;
  }
  return std::nullopt;
}

}  // namespace

LoopbackClient::LoopbackClient(int port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timeval tv{static_cast<time_t>(secs.count()),
             static_cast<suseconds_t>((timeout - secs).count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackClient::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool LoopbackClient::fill() {
  end_ = End::kFailed;
  if (fd_ < 0) return false;
  char tmp[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      end_ = End::kNone;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      end_ = End::kEof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      end_ = End::kTimeout;
    } else if (errno == ECONNRESET) {
      end_ = End::kReset;
    }
    return false;
  }
}

std::string LoopbackClient::ReadResponse(bool head) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return "";
  }
  const std::string_view headText = std::string_view(buf_).substr(0, end);
  const int status = StatusOf(headText);
  size_t whole = end + 4;
  const bool bodiless = head || (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!bodiless) {
    if (const std::optional<size_t> length = ContentLength(headText)) {
      while (buf_.size() < whole + *length) {
        if (!fill()) return "";
      }
      whole += *length;
    } else {
      while (fill()) {
      }
      whole = buf_.size();
    }
  }
  std::string out = buf_.substr(0, whole);
  buf_.erase(0, whole);
  return out;
}

bool LoopbackClient::ReadsEof() {
  while (buf_.empty()) {
    if (!fill()) return end_ == End::kEof || end_ == End::kReset;
  }
  return false;
}

void LoopbackClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::optional<std::string> LoopbackClient::ReadToEnd() {
  while (fill()) {
  }
  if (end_ != End::kEof && end_ != End::kReset) return std::nullopt;
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

int StatusOf(std::string_view response) {
  // "HTTP/1.1 200 OK"
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) return 0;
  int status = 0;
  auto [end, ec] = std::from_chars(response.data() + 9, response.data() + 12, status);
  return ec == std::errc() && end == response.data() + 12 ? status : 0;
}

std::string BodyOf(std::string_view response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string_view::npos ? "" : std::string(response.substr(end + 4));
}

}  // namespace veltra::platform::http::testing
