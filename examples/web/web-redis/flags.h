// The configuration of web-redis: flags, environment and a config file.
//
// Every setting is a flag (`web-redis --help` lists them with their defaults)
// and can also come from the environment variable VELTRA_<FLAG> (the flag's
// name in capitals, dashes as underscores: --redis -> VELTRA_REDIS) or from
// the file named by --config (CLI11's format: "key = value" lines, keys
// named as the flags without the dashes, "[a, b]" for a repeated flag, "#"
// comments). A flag on the command line beats the environment, which beats
// the file. An empty environment variable counts as unset.
//
// A value flag takes its value as the next argument or after "="; a switch
// (--redis-tls, --check-config, --version, --help) takes none on the command
// line, and "true"/"false" (also 1/0, on/off, yes/no) from the environment
// or the file.
//
// A password is never taken on the command line (other users of the machine
// could read it there): it comes from the file named by --redis-password-file,
// or else from the environment variable VELTRA_REDIS_PASSWORD.
//
// Adding a setting: a field in Flags and one row in the table of flags.cc
// (name, argument, help text, default, and the function that checks the text
// and stores it); the command line, the environment, the config file, the
// error texts and --help follow from the row.
#ifndef VELTRA_EXAMPLES_WEB_WEB_REDIS_FLAGS_H_
#define VELTRA_EXAMPLES_WEB_WEB_REDIS_FLAGS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/examples/web/common/cidr.h"

namespace veltra::examples::web {

enum class LogFormat { kText, kJson };
enum class LogLevel { kDebug, kInfo, kWarn, kError };

struct Flags {
  // ---- Serving.
  int Port = 8080;
  // "ADDR:PORT" (an IPv4 address or a bracketed IPv6 one); empty: every
  // interface on Port.
  std::string Listen;
  // HTTP I/O threads; 0: planned from the CPUs (threads.h).
  int IoThreads = 0;
  // Seconds /readyz answers 503 after SIGTERM or SIGINT while every other
  // route keeps serving, before the orderly stop.
  int DrainSeconds = 0;

  // ---- Redis.
  std::string RedisHost = "127.0.0.1";
  int RedisPort = 6379;
  std::optional<std::string> RedisPasswordFile;
  int RedisDb = 0;
  // The ACL user name sent with the password (AUTH user password).
  std::optional<std::string> RedisUser;
  // Put before every key on Redis (redis::Options::KeyPrefix), so that
  // several services share one server or cluster; empty: none.
  std::string RedisKeyPrefix;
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
  // Connections to the server (to each master of a cluster); 0: planned
  // from the CPUs (one per master on a cluster).
  int RedisConnections = 0;
  // The deadline of every Redis command, in milliseconds.
  int RedisTimeoutMs = 1000;

  // ---- The pool that runs the store-bound routes.
  // Threads; 0: 64, or 192 on a cluster.
  size_t StoreThreads = 0;
  // Requests that may wait for a thread before the pool answers 503.
  size_t StoreQueue = 4096;

  // ---- Tokens (the library's Config fields of the same meaning).
  int64_t TokenTimeout = 7200;               // Config::Timeout, seconds
  int64_t TokenActiveTimeout = -1;           // Config::ActiveTimeout, seconds
  int64_t TokenMaxLifetime = 0;              // Config::MaxLifetime, seconds
  std::string TokenStyle = "uuid";           // Config::TokenStyle
  std::string TokenName = "token";           // Config::TokenName
  std::optional<std::string> JwtSecretFile;  // the key of the "jwt" style

  // ---- Metrics: GET /metrics and the counting behind it.
  bool Metrics = true;

  // ---- Logs.
  bool AccessLog = true;
  LogFormat Format = LogFormat::kText;
  LogLevel Level = LogLevel::kInfo;
  // Standard error when empty; reopened on SIGHUP.
  std::string LogFile;
  // Peers whose X-Forwarded-For is believed for the client address.
  std::vector<Cidr> TrustedProxies;

  // ---- What to do.
  std::string ConfigFile;
  bool CheckConfig = false;
  bool Version = false;
  bool Help = false;
};

// The environment variable holding the Redis password.
inline constexpr const char* kPasswordEnv = "VELTRA_REDIS_PASSWORD";

// Reads an environment variable: its value, or none when unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment (getenv).
Environment ProcessEnvironment();

// Parses the arguments after the program name, with `env` for the
// environment (none by default) and the config file they or it name. Fails
// with a text naming the setting at fault and where it came from, e.g.
// "unknown flag: --x", "invalid --port: 0", "invalid VELTRA_PORT: 0",
// "invalid port in /etc/web-redis.conf: 0", "missing value for --port",
// "--redis-ca needs --redis-tls" or "--redis-cert and --redis-key go
// together".
base::Result<Flags> ParseFlags(std::span<const std::string_view> args, const Environment& env = {});

// The Redis password: the content of the password file when one is named
// (without one final line break), else `envValue` when it is set and not
// empty, else none. Fails when the file cannot be read; the text names the
// file, never its content.
base::Result<std::optional<std::string>> ReadPassword(const Flags& flags, const char* envValue);

// The key of the "jwt" token style: the content of JwtSecretFile (without
// one final line break). Fails when none is named or it cannot be read or
// is empty.
base::Result<std::string> ReadJwtSecret(const Flags& flags);

// The --help text: every flag with its environment variable and default.
std::string Usage();

// "web-redis <version>".
std::string VersionLine();

// "<version>", e.g. "0.1.0".
std::string_view VersionNumber();

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_WEB_REDIS_FLAGS_H_
