/*
 * Runs programs under test as child processes and talks HTTP to them over loopback. A Process
 * spawns its program, drains its stderr on a reader thread and tracks its end through Running,
 * which the waiting and stopping methods poll. The exit status is recorded once, when the child is
 * reaped, and after that the pid is not signalled or waited for again. Request opens a Connection
 * for a single exchange, and Connection::Read turns the raw bytes into a Response. The collected
 * stderr is shared between the reader thread and its callers under a mutex.
 */
#include "veltra/tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "veltra/platform/http/decode.h"

extern char** environ;

namespace veltra::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller must close, or -1. Close-on-exec keeps it out of
// children spawned meanwhile.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A bound on every read and write, so that a broken service fails the test
  // instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// The inodes of the sockets listening on TCP `port` (IPv4 and IPv6).
std::vector<std::string> ListeningInodes(int port) {
  std::vector<std::string> inodes;
  char want[8];
  // The kernel tables print ports as four upper-case hex digits after a colon, so 8080 is looked
  // up as ":1F90".
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // State 0A is LISTEN; without this test an established connection on the same local port
      // would match as well.
      if (state == "0A" && local.ends_with(want)) inodes.push_back(inode);
    }
  }
  return inodes;
}

// Whether process `pid` holds one of the sockets listening on `port`.
bool OwnsListener(pid_t pid, int port) {
  // Works by joining two views in /proc: the inodes listening on the port, and the process's
  // descriptors, whose links read like "socket:[12345]" for inode 12345.
  const std::vector<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor can close between the listing and this read. The error then leaves an empty
    // target, which matches nothing.
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    for (const std::string& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

}  // namespace

// Throws when a pipe or the spawn fails. The path is used as given, without a PATH search, and an
// absent env means that the child inherits this process's environment.
Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::optional<std::vector<std::string>>& env, Stdout out,
                 std::optional<unsigned long> nofileLimit) {
  int fds[2];
  // Close-on-exec keeps the pipe ends out of other children spawned at the same time, where a
  // stray write end would hold off end-of-file. The copies that dup2 makes for the child lose the
  // flag and survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int outFds[2] = {-1, -1};
  if (out == Stdout::kPipe && ::pipe2(outFds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out == Stdout::kPipe) {
    posix_spawn_file_actions_adddup2(&actions, outFds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // A descriptor limit is set by prlimit(1), which execs the program in
  // its own process, so the child's pid is the program's.
  std::vector<std::string> words;
  if (nofileLimit) {
    const std::string n = std::to_string(*nofileLimit);
    // Sets the soft and the hard limit alike, so a limit of 64 becomes "--nofile=64:64". The "--"
    // stops prlimit from reading the program's own arguments as options.
    words = {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"};
  }
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into words, which must not change from here until the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // posix_spawn returns the error number instead of setting errno. With a descriptor limit it is
  // prlimit that gets spawned, so a missing program shows up as an early exit and not as an error
  // here.
  const int rc =
      ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent must give up both write ends, because a pipe reports end-of-file only when no
  // writer is left.
  if (outFds[1] >= 0) ::close(outFds[1]);
  stdoutFd_ = outFds[0];
  if (rc != 0) {
    ::close(fds[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  }
  stderrFd_ = fds[0];
  // Reading all along keeps the child from blocking on a full pipe. The lock covers just the
  // append, so Stderr can be called while the child runs, and the thread ends at end-of-file or on
  // a read error other than EINTR.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(stderrFd_, buf, sizeof buf);
      if (n > 0) {
        base::MutexLock lock(&mu_);
        stderr_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  });
}

Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    WaitExit(10'000);
  }
  // Joined before the descriptor is closed, since the thread may still be reading from it.
  if (reader_.joinable()) reader_.join();
  if (stderrFd_ >= 0) ::close(stderrFd_);
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

void Process::reap(int status) {
  // Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Also reaps the child as a side effect, which is how exitStatus_ gets set. Later calls return
// early on it, so a pid the kernel may have reused is not queried.
bool Process::Running() {
  if (exitStatus_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reap(status);
    return false;
  }
  return r == 0;
}

// An empty result means that the time ran out and the child is still running. The status is
// checked before the deadline, so a timeout of 0 still polls once.
std::optional<int> Process::WaitExit(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    ::poll(nullptr, 0, 5);
  }
  // After the join Stderr holds the child's complete output.
  if (reader_.joinable()) reader_.join();  // the pipe ends with the child
  return exitStatus_;
}

// Gives up early when the child exits. The final connect shows that the port accepts connections,
// so the service sees one connection that closes without sending anything.
bool Process::WaitListening(int port, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    // Listening is not enough: another program may hold the port.
    if (OwnsListener(pid_, port)) {
      const int fd = ConnectLoopback(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
    }
    if (Clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 5);
  }
  return false;
}

// SIGTERM gives the program ten seconds to shut down by itself; after that SIGKILL ends it.
void Process::Stop() {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (!WaitExit(10'000)) {
    ::kill(pid_, SIGKILL);
    WaitExit(10'000);
  }
}

std::string Process::Stderr() {
  // Returns a copy made under the lock, as the reader may be appending. While the child runs it
  // can lack the latest output.
  base::MutexLock lock(&mu_);
  return stderr_;
}

// The first match wins when a header is repeated. An absent header and an empty one both give "",
// and HasHeader tells them apart.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (platform::http::EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (platform::http::EqualsIgnoreCase(k, name)) return true;
  }
  return false;
}

Connection::Connection(int port) : client_(port, std::chrono::seconds(10)) {}

bool Connection::Send(std::string_view bytes) { return client_.Send(bytes); }

// Yields nothing when the header block is incomplete, the status line does not parse or a header
// line has no colon. The head flag matters because a HEAD response may announce a length without
// sending a body.
std::optional<Response> Connection::Read(bool head) {
  const std::string raw = client_.ReadResponse(head);
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Response r;
  std::string_view headText = std::string_view(raw).substr(0, end);
  size_t lineEnd = headText.find("\r\n");
  // "HTTP/1.1 200 OK"
  r.Status = platform::http::testing::StatusOf(headText.substr(0, lineEnd));
  if (r.Status == 0) return std::nullopt;
  while (lineEnd != std::string_view::npos) {
    // For "HTTP/1.1 200 OK\r\nA: 1" lineEnd is 15, so 17 characters are dropped and "A: 1"
    // remains. No further line break is found, and the loop ends after that header.
    headText.remove_prefix(lineEnd + 2);
    lineEnd = headText.find("\r\n");
    std::string_view line = headText.substr(0, lineEnd);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  r.Body = raw.substr(end + 4);
  return r;
}

bool Connection::PeerClosed() { return client_.ReadsEof(); }

void Connection::ShutdownWrite() { client_.ShutdownWrite(); }

std::optional<std::string> Connection::ReadToEnd() { return client_.ReadToEnd(); }

// Host and, when there is a body, Content-Length are added here, so callers should not pass them
// again. A body that is present but empty still sends "Content-Length: 0".
std::optional<Response> Request(int port, std::string_view method, std::string_view target,
                                const Headers& headers, std::optional<std::string_view> body) {
  Connection conn(port);
  if (!conn.Ok()) return std::nullopt;
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  if (body) req.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  req.append("\r\n");
  if (body) req.append(*body);
  if (!conn.Send(req)) return std::nullopt;
  return conn.Read(method == "HEAD");
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 from becoming negative, which isalnum and the table
  // index could not take. Each UTF-8 byte is escaped by itself: "a/é" becomes "a%2F%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A plain text search, not a JSON parser: it needs "key":"value" without spaces, takes the first
// match at any depth and ends the value at the next quote. For {"token":"abc"} and key token, the
// match is at 1, the value starts at 10 and the quote at 13 leaves "abc". A missing key or a value
// that is not a string gives "".
std::string MemberOf(std::string_view body, std::string_view key) {
  std::string start = "\"";
  start.append(key).append("\":\"");
  const size_t at = body.find(start);
  if (at == std::string_view::npos) return "";
  const size_t from = at + start.size();
  return std::string(body.substr(from, body.find('"', from) - from));
}

}  // namespace veltra::e2e
