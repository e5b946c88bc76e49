// End-to-end test support: a service binary run as a child process, and a
// small blocking HTTP/1.1 client over loopback.
#ifndef VELTRA_TESTS_E2E_HARNESS_H_
#define VELTRA_TESTS_E2E_HARNESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "veltra/base/mutex.h"
#include "veltra/platform/http/testing/loopback_client.h"

namespace veltra::e2e {

// A child process running `path` with `args` (none by default); its standard
// output goes to /dev/null and its standard error is collected. It inherits
// this process's environment, or, when `env` is given, gets exactly `env`
// ("NAME=value" entries) and nothing else. With `nofileLimit` the child
// starts with that RLIMIT_NOFILE, soft and hard (set through prlimit(1)).
class Process {
 public:
  // Where the child's standard output goes: /dev/null, or a pipe whose read
  // end this object holds (StdoutFd) and nobody reads unless the test does.
  enum class Stdout { kDevNull, kPipe };

  explicit Process(const std::string& path, const std::vector<std::string>& args = {},
                   const std::optional<std::vector<std::string>>& env = std::nullopt,
                   Stdout out = Stdout::kDevNull,
                   std::optional<unsigned long> nofileLimit = std::nullopt);
  ~Process();  // stops the child (SIGKILL) if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits until the child listens on `port` (it holds the listening socket)
  // and 127.0.0.1:`port` accepts connections, for at most `timeoutMs`;
  // false when the child exits first or the time runs out.
  bool WaitListening(int port, int timeoutMs);

  // Waits for the child to exit, for at most `timeoutMs`; its exit status
  // (128 + signal when killed), or nothing on time-out.
  std::optional<int> WaitExit(int timeoutMs);

  // True while the child has not exited.
  bool Running();

  // Sends SIGTERM and waits for the exit.
  void Stop();

  // Standard error so far. After the child exited, everything it wrote.
  std::string Stderr();

  // The read end of the standard output pipe (Stdout::kPipe), or -1.
  int StdoutFd() const { return stdoutFd_; }

 private:
  void reap(int status);

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  int stderrFd_ = -1;
  int stdoutFd_ = -1;
  std::thread reader_;
  base::Mutex mu_;
  std::string stderr_ VELTRA_GUARDED_BY(mu_);
};

struct Response {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first value of header `name` (any letter case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One connection to 127.0.0.1:`port` (platform/http/testing's loopback
// client, its answers parsed).
class Connection {
 public:
  explicit Connection(int port);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Ok() const { return client_.Connected(); }

  // Sends `bytes` as they are.
  bool Send(std::string_view bytes);

  // Reads one answer. `head` answers have no body. Fails (nullopt) when the
  // connection closes or breaks before a whole answer arrived.
  std::optional<Response> Read(bool head = false);

  // True when the peer has closed the connection (reads give end of file).
  bool PeerClosed();

  // Shuts the writing side: the peer reads end of file, reading goes on.
  void ShutdownWrite();

  // Everything not yet read until the peer closes the connection (a reset
  // counts as closing); nothing when it does not close within the read
  // time-out (10 s) or reading fails otherwise.
  std::optional<std::string> ReadToEnd();

 private:
  platform::http::testing::LoopbackClient client_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends one request on a new connection and reads its answer. Adds Host and,
// when `body` is given, Content-Length.
std::optional<Response> Request(int port, std::string_view method, std::string_view target,
                                const Headers& headers = {},
                                std::optional<std::string_view> body = std::nullopt);

// "%XX" for every byte outside A-Z a-z 0-9 "-._~".
std::string PercentEncode(std::string_view s);

// The string member `key` of a flat JSON answer, "" when it has none
// (enough for the texts the services' answers carry: no escapes).
std::string MemberOf(std::string_view body, std::string_view key);

}  // namespace veltra::e2e

#endif  // VELTRA_TESTS_E2E_HARNESS_H_
