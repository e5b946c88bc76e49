// A throw-away redis-server for tests: started on a free loopback port in a
// fresh temporary directory, with no persistence, and killed (its directory
// removed) when the object goes. The server is also killed if the test
// process dies first.
#ifndef VELTRA_STORAGE_REDIS_TESTING_REDIS_SERVER_H_
#define VELTRA_STORAGE_REDIS_TESTING_REDIS_SERVER_H_

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"

namespace veltra::storage::redis::testing {

// The files of a TLS listener (PEM).
struct ServerTls {
  std::string CertFile;
  std::string KeyFile;
  // The authorities client certificates are checked against.
  std::string CaFile;
  // Whether clients must present a certificate.
  bool AuthClients = false;
};

struct ServerOptions {
  // Makes the server require this password (written to its configuration
  // file, never to its command line).
  std::optional<std::string> Password = std::nullopt;
  // Adds a TLS listener on a port of its own (`TlsPort`); the plain port
  // stays for `Run` and the start-up check.
  std::optional<ServerTls> Tls = std::nullopt;
  // Further lines of the configuration file (e.g. "cluster-enabled yes").
  std::vector<std::string> ExtraConfig = {};
};

// A throw-away public-key infrastructure made with the openssl command line:
// a CA, a server certificate for 127.0.0.1 and localhost and a client
// certificate both signed by it, and a second, unrelated CA.
struct TestPki {
  std::string CaFile;
  std::string ServerCert, ServerKey;
  std::string ClientCert, ClientKey;
  std::string OtherCaFile;
};
// Writes the files into `dir` (which must exist). Fails when openssl is
// missing or fails.
base::Result<TestPki> MakeTestPki(const std::string& dir);

// A loopback port that was free a moment ago (0 when none could be found).
// Another process may take it before the caller binds it.
int FreePort();

// 24 random lower-case hex digits, for a test server's password.
std::string RandomPassword();

class RedisServer {
 public:
  // The binary every test uses.
  static constexpr const char* kBinary = "/usr/bin/redis-server";

  // Starts a server and waits until it answers. Fails when the binary is
  // missing or the server does not come up.
  static base::Result<std::unique_ptr<RedisServer>> Start(ServerOptions options = {});

  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  // The process id while it runs, -1 when stopped.
  pid_t Pid() const { return pid_; }
  // The TLS port, 0 without TLS.
  int TlsPort() const { return tlsPort_; }
  // The server's own temporary directory (removed with the server).
  const std::string& Dir() const { return dir_; }

  // Kills the server (as a crash would); it stays down until `Restart`.
  void Stop();
  // Starts it again on the same port, empty, and waits until it answers.
  base::Status Restart();
  // Freezes and thaws the server (SIGSTOP / SIGCONT): connections stay open
  // but nothing is answered.
  void Pause();
  void Resume();

  // Runs one command on a fresh connection to database `db` (after AUTH when
  // the server has a password) and renders the reply: a text or status as
  // its text, an integer in decimal, nil as "(nil)", an array as its
  // elements joined by "\n". An error reply or a connection failure fails.
  base::Result<std::string> Run(std::initializer_list<std::string_view> args, int db = 0) const;
  base::Result<std::string> RunArgs(std::span<const std::string_view> args, int db = 0) const;

 private:
  RedisServer() = default;
  base::Status launch();
  bool answers() const;
  // True when the log has a line holding `text` from byte `from` on.
  bool logSays(std::uintmax_t from, std::string_view text) const;

  ServerOptions options_;
  std::string dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace veltra::storage::redis::testing

#endif  // VELTRA_STORAGE_REDIS_TESTING_REDIS_SERVER_H_
