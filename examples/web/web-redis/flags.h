// The command line of web-redis.
//
//   web-redis [--port N] [--redis HOST:PORT] [--redis-password-file PATH]
//             [--redis-db N] [--redis-user NAME] [--redis-tls [--redis-ca FILE]
//             [--redis-cert FILE --redis-key FILE]] [--help]
//             [--redis-cluster HOST:PORT,HOST:PORT,... [--redis-replica-wait MS]]
//
// --redis-cluster names seed nodes of a Redis Cluster and replaces --redis
// (and --redis-db: a cluster has database 0 only). --redis-replica-wait is
// how long a write that ends a token waits for a replica (WAIT 1), 0 to
// 999 ms, 0 for no wait; 500 by default.
//
// Each flag but --redis-tls and --help takes its value as the next argument
// or after "=". A password
// is never taken on the command line (other users of the machine could read
// it there): it comes from the file named by --redis-password-file, or else
// from the environment variable VELTRA_REDIS_PASSWORD.
#ifndef VELTRA_EXAMPLES_WEB_WEB_REDIS_FLAGS_H_
#define VELTRA_EXAMPLES_WEB_WEB_REDIS_FLAGS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"

namespace veltra::examples::web {

struct Flags {
  int Port = 8080;
  std::string RedisHost = "127.0.0.1";
  int RedisPort = 6379;
  std::optional<std::string> RedisPasswordFile;
  int RedisDb = 0;
  // The ACL user name sent with the password (AUTH user password).
  std::optional<std::string> RedisUser;
  // TLS to Redis: the CA file to verify the server with (the system's trust
  // store when empty), and a client certificate and its key (both or none).
  bool RedisTls = false;
  std::string RedisCa;
  std::string RedisCert;
  std::string RedisKey;
  // Seed nodes ("host:port") of a Redis Cluster; empty: a single server.
  std::vector<std::string> RedisCluster;
  // With RedisCluster: the replica wait in milliseconds (0: none); unset:
  // the store's default.
  std::optional<int> RedisReplicaWait;
  bool Help = false;
};

// The environment variable holding the Redis password.
inline constexpr const char* kPasswordEnv = "VELTRA_REDIS_PASSWORD";

// Parses the arguments after the program name. Fails with a text naming the
// flag at fault, e.g. "unknown flag: --x", "invalid --port: 0", "--redis-ca
// needs --redis-tls" or "--redis-cert and --redis-key go together".
base::Result<Flags> ParseFlags(std::span<const std::string_view> args);

// The Redis password: the content of the password file when one is named
// (without one final line break), else `envValue` when it is set and not
// empty, else none. Fails when the file cannot be read; the text names the
// file, never its content.
base::Result<std::optional<std::string>> ReadPassword(const Flags& flags, const char* envValue);

// The --help text.
std::string Usage();

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_WEB_REDIS_FLAGS_H_
