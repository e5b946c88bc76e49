/*
 * Runs a real redis-server as a child process and sends it commands through hiredis. Start makes
 * the temporary directory and picks ports, then hands over to launch, which writes the
 * configuration, forks and polls until the child's log and a PING both show it is serving. Restart
 * goes through the same launch, so directory, ports and options carry over from the first start.
 * The state they share is pid_: it is above zero while there is a child to signal or reap, and
 * Stop, Pause and Resume do nothing otherwise. MakeTestPki stands apart and produces certificate
 * files by running openssl.
 */
#include "veltra/storage/redis/testing/redis_server.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace veltra::storage::redis::testing {

// Binding to port 0 makes the kernel choose an unused port, and getsockname reads the choice back.
// The socket is closed before returning, so the number is a hint and not a reservation; Start
// copes by trying again.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string RandomPassword() {
  std::random_device rd;
  std::string p;
  // The digits need no quoting, so the result can go straight into a requirepass line.
  for (int i = 0; i < 24; ++i) p += "0123456789abcdef"[rd() % 16];
  return p;
}

namespace {

// Nested arrays are flattened by the recursion: [1, [2, 3]] gives "1\n2\n3", and an empty array
// gives "". An error inside an array falls to the default branch, since RunArgs turns just a
// top-level error into a failure.
std::string Render(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(r.str, r.len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(r.integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r.elements; ++i) {
        if (i > 0) out += '\n';
        out += Render(*r.element[i]);
      }
      return out;
    }
    default:
      return "(unknown)";
  }
}

}  // namespace

base::Result<std::unique_ptr<RedisServer>> RedisServer::Start(ServerOptions options) {
  if (::access(kBinary, X_OK) != 0) {
    return base::Fail(std::string("redis-server not found at ") + kBinary +
                      " (install it: scripts/bootstrap.sh)");
  }
  // Created before the directory, so that each early return below runs the destructor, which
  // removes whatever was made so far.
  std::unique_ptr<RedisServer> s(new RedisServer());
  s->options_ = std::move(options);
  // mkdtemp overwrites the X characters in place, so this has to be a mutable string; afterwards
  // it holds the real directory name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "veltra-redis-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail("cannot make a temporary directory");
  s->dir_ = tmpl;
  // Each attempt takes new ports, because another process can grab one between FreePort and the
  // server's own bind. A configuration the server rejects fails every attempt in the same way and
  // ends in the error below.
  for (int attempt = 0; attempt < 10; ++attempt) {
    s->port_ = FreePort();
    if (s->options_.Tls) s->tlsPort_ = FreePort();
    // The two ports are compared because FreePort has released the first by the time it picks the
    // second, so the same number can come back.
    if (s->port_ != 0 && (!s->options_.Tls || (s->tlsPort_ != 0 && s->tlsPort_ != s->port_)) &&
        s->launch()) {
      return s;
    }
  }
  // The last log line usually names the cause. It is read here because the directory goes away
  // with the server object on return.
  std::ifstream log(s->dir_ + "/redis.log");
  std::string tail, line;
  while (std::getline(log, line)) tail = line;
  return base::Fail("redis-server did not start: " + tail);
}

RedisServer::~RedisServer() {
  Stop();
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor. Stop
    // comes first so that the server no longer writes into the directory.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Expects that no child is running (pid_ is -1) and that port_ and dir_ are set. On failure pid_
// is -1 again, so Start can call it once more with other ports.
base::Status RedisServer::launch() {
  const std::string conf = dir_ + "/redis.conf";
  {
    // The password is in this file (readable by us alone), not in argv.
    int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return base::Fail("cannot write " + conf);
    ::close(fd);
    // Reopening the existing file keeps the 0600 mode it was created with; a file first created by
    // ofstream would get its mode from the umask.
    std::ofstream out(conf, std::ios::trunc);
    out << "port " << port_ << "\n"
        << "bind 127.0.0.1\n"
        << "save \"\"\n"
        << "appendonly no\n"
        << "daemonize no\n"
        << "dir " << dir_ << "\n"
        << "logfile " << dir_ << "/redis.log\n";
    if (options_.Password) out << "requirepass " << *options_.Password << "\n";
    for (const std::string& line : options_.ExtraConfig) out << line << "\n";
    if (options_.Tls) {
      out << "tls-port " << tlsPort_ << "\n"
          << "tls-cert-file " << options_.Tls->CertFile << "\n"
          << "tls-key-file " << options_.Tls->KeyFile << "\n"
          << "tls-ca-cert-file " << options_.Tls->CaFile << "\n"
          << "tls-auth-clients " << (options_.Tls->AuthClients ? "yes" : "no") << "\n";
    }
    if (!out) return base::Fail("cannot write " + conf);
  }
  // Where this run's lines begin in the log (a restart appends to it).
  std::error_code noLog;
  const auto size = std::filesystem::file_size(dir_ + "/redis.log", noLog);
  // On a first start there is no log and the offset is 0. After a run that left 1800 bytes, the
  // search begins at byte 1800, so the old run's ready line is not taken for the new one's.
  const std::uintmax_t logFrom = noLog ? 0 : size;
  // The argument list is built before the fork because allocating memory in the child could
  // deadlock on a lock that another thread held at that moment.
  const std::string binary = kBinary;
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>(conf.c_str()),
                             nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come. A changed
    // parent id reveals that case, and the child leaves.
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG this returns 0 while the child runs. Once it returns the pid the child is
    // reaped and the number may be reused, so pid_ must be cleared before anything can signal it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // exited: most likely the port was taken
      return base::Fail("redis-server exited");
    }
    // Another test's server may hold the port and answer meanwhile: ours
    // is up once its own log says so.
    if (logSays(logFrom, "Ready to accept connections") && answers()) return base::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Stop();
  return base::Fail("redis-server did not answer");
}

bool RedisServer::logSays(std::uintmax_t from, std::string_view text) const {
  std::ifstream log(dir_ + "/redis.log");
  // The seek fails while the server has not yet created its log, which counts as not ready.
  if (!log.seekg(static_cast<std::streamoff>(from))) return false;
  std::string line;
  while (std::getline(log, line)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool RedisServer::answers() const {
  // Limits the connection attempt to 0.2 s, so that one probe takes little of launch's ten
  // seconds.
  timeval tv{0, 200'000};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
  if (c == nullptr) return false;
  bool ok = false;
  if (c->err == 0) {
    // Any reply, NOAUTH included, shows the server is serving.
    auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
    ok = r != nullptr;
    if (r != nullptr) freeReplyObject(r);
  }
  redisFree(c);
  return ok;
}

// SIGKILL also ends a server frozen by Pause. The blocking waitpid returns once the process is
// gone and its listening port released, which Restart needs in order to bind the same port.
void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Keeps the old port and makes one attempt, so it fails if another process has taken the port
// meanwhile.
base::Status RedisServer::Restart() {
  Stop();
  return launch();
}

void RedisServer::Pause() {
  // The check matters beyond tidiness: kill with pid -1 would signal every process this user may
  // signal.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

base::Result<std::string> RedisServer::Run(std::initializer_list<std::string_view> args,
                                           int db) const {
  return RunArgs(std::span(args.begin(), args.size()), db);
}

// AUTH has to precede SELECT, and both the caller's command, because a server with a password
// refuses other commands until then. If either step fails, its error is returned and the command
// is not sent.
base::Result<std::string> RedisServer::RunArgs(std::span<const std::string_view> args,
                                               int db) const {
  timeval tv{5, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
  if (c == nullptr) return base::Fail("cannot allocate a connection");
  std::unique_ptr<redisContext, void (*)(redisContext*)> guard(c, redisFree);
  if (c->err != 0) return base::Fail(std::string("connect: ") + c->errstr);
  // The connect timeout does not cover later traffic. This applies the same 5 s to reads and
  // writes, so a paused server yields an error instead of a hang.
  redisSetTimeout(c, tv);
  auto command = [c](std::span<const std::string_view> a) -> base::Result<std::string> {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (std::string_view s : a) {
      // A default-constructed string_view has a null data pointer; it is sent as an empty
      // argument. Lengths go along separately, so arguments may contain NUL bytes.
      argv.push_back(s.data() != nullptr ? s.data() : "");
      lens.push_back(s.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r == nullptr) return base::Fail(std::string("connection: ") + c->errstr);
    std::unique_ptr<redisReply, void (*)(void*)> reply(r, freeReplyObject);
    if (r->type == REDIS_REPLY_ERROR) return base::Fail(std::string(r->str, r->len));
    return Render(*r);
  };
  if (options_.Password) {
    const std::string_view auth[] = {"AUTH", *options_.Password};
    if (auto r = command(auth); !r) return r;
  }
  if (db != 0) {
    const std::string n = std::to_string(db);
    const std::string_view select[] = {"SELECT", n};
    if (auto r = command(select); !r) return r;
  }
  return command(args);
}

base::Result<TestPki> MakeTestPki(const std::string& dir) {
  TestPki p{.CaFile = dir + "/ca.crt",
            .ServerCert = dir + "/server.crt",
            .ServerKey = dir + "/server.key",
            .ClientCert = dir + "/client.crt",
            .ClientKey = dir + "/client.key",
            .OtherCaFile = dir + "/other-ca.crt"};
  {
    // The inner block closes the stream, which flushes the file before openssl reads it.
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  // With -nodes the private keys are written unencrypted, so a server can load them without a
  // passphrase prompt.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string q = " >/dev/null 2>&1";
  // The order matters: the signing steps read the CA certificate and key made by the first step
  // and the request made just before each of them.
  const std::vector<std::string> steps = {
      "openssl req -x509" + key + " -keyout " + dir + "/ca.key -out " + p.CaFile +
          " -days 2 -subj /CN=veltra-test-ca" + q,
      "openssl req -x509" + key + " -keyout " + dir + "/other-ca.key -out " + p.OtherCaFile +
          " -days 2 -subj /CN=veltra-other-ca" + q,
      "openssl req" + key + " -keyout " + p.ServerKey + " -out " + dir +
          "/server.csr -subj /CN=localhost" + q,
      "openssl x509 -req -in " + dir + "/server.csr -CA " + p.CaFile + " -CAkey " + dir +
          "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/server.ext -out " + p.ServerCert +
          q,
      "openssl req" + key + " -keyout " + p.ClientKey + " -out " + dir +
          "/client.csr -subj /CN=veltra-client" + q,
      "openssl x509 -req -in " + dir + "/client.csr -CA " + p.CaFile + " -CAkey " + dir +
          "/ca.key -CAcreateserial -days 2 -out " + p.ClientCert + q,
  };
  for (const std::string& step : steps) {
    // A missing openssl shows up here too, as the shell's non-zero status. The first failing step
    // ends the run, and files already written stay in the directory.
    if (std::system(step.c_str()) != 0) return base::Fail("openssl failed: " + step);
  }
  return p;
}

}  // namespace veltra::storage::redis::testing
