/*
 * Turns the command line into a Flags value and finds the Redis password. ParseFlags goes through
 * the arguments once and fails at the first bad one; rules that involve several flags are checked
 * after the loop, so the order of flags does not matter. When a flag is repeated, the last value
 * wins. ReadPassword then works from the parsed Flags and the environment's value, which the
 * caller passes in.
 */
#include "veltra/examples/web/web-redis/flags.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace veltra::examples::web {
namespace {

// Takes a whole decimal number from lo to hi. The end check refuses trailing text: "80a" stops at
// the "a". Empty input, a leading space or "+", and a number too large for int fail as well.
std::optional<int> ParseInt(std::string_view s, int lo, int hi) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

base::Error Invalid(std::string_view flag, std::string_view value) {
  return base::Error("invalid " + std::string(flag) + ": " + std::string(value));
}

// Keep this list in step with the branches in ParseFlags. The last branch there has no test of its
// own and takes whatever is left as --redis-db, so a name added only here would be parsed as a
// database number.
bool IsValueFlag(std::string_view name) {
  for (std::string_view known :
       {"--port", "--redis", "--redis-password-file", "--redis-db", "--redis-user", "--redis-ca",
        "--redis-cert", "--redis-key", "--redis-cluster", "--redis-replica-wait"}) {
    if (name == known) return true;
  }
  return false;
}

// The field a TLS file flag fills, or null for other flags.
std::string* FileFlag(Flags& f, std::string_view name) {
  if (name == "--redis-ca") return &f.RedisCa;
  if (name == "--redis-cert") return &f.RedisCert;
  if (name == "--redis-key") return &f.RedisKey;
  return nullptr;
}

// An empty string stands for "not given", which works because ParseFlags refuses empty values for
// these three flags.
base::Status CheckTls(const Flags& f) {
  if (!f.RedisTls) {
    for (auto [name, file] :
         {std::pair{"--redis-ca", &f.RedisCa}, std::pair{"--redis-cert", &f.RedisCert},
          std::pair{"--redis-key", &f.RedisKey}}) {
      if (!file->empty()) return base::Fail(std::string(name) + " needs --redis-tls");
    }
  }
  // True when exactly one of the two is set.
  if (f.RedisCert.empty() != f.RedisKey.empty()) {
    return base::Fail("--redis-cert and --redis-key go together");
  }
  return base::Ok();
}

}  // namespace

base::Result<Flags> ParseFlags(std::span<const std::string_view> args) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on, so a bad argument after --help still makes the whole call fail.
      f.Help = true;
      continue;
    }
    if (arg == "--redis-tls") {
      f.RedisTls = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Splits at the first "=", so the value may contain more of them: "--redis-ca=/a=b" gives
    // "/a=b". An argument without the leading "--" stays whole and is refused below as unknown.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // Refused in both spellings, before any value is taken, and the message does not repeat the
    // value.
    if (name == "--redis-password") {
      return base::Fail(
          "--redis-password is not accepted: a password on the command line is visible to "
          "other users; use --redis-password-file PATH or " +
          std::string(kPasswordEnv));
    }
    // The bare flag was handled above, so only the "--redis-tls=..." form gets here.
    if (name == "--redis-tls") return base::Fail("--redis-tls takes no value");
    // Comes before the value is looked for, so that a mistyped last flag is reported as unknown
    // and not as missing its value.
    if (!IsValueFlag(name)) return base::Fail("unknown flag: " + std::string(name));
    if (!value) {
      if (i + 1 == args.size()) return base::Fail("missing value for " + std::string(name));
      // The next argument is taken as it is, even if it looks like a flag: "--port --help" fails
      // with "invalid --port: --help". An empty value written as "--port=" counts as given and is
      // left to the flag's own check.
      value = args[++i];
    }
    if (name == "--port") {
      auto p = ParseInt(*value, 1, 65535);
      if (!p) return base::Fail(Invalid(name, *value));
      f.Port = *p;
    } else if (name == "--redis") {
      // HOST:PORT, the host possibly an IPv6 address in brackets.
      auto colon = value->rfind(':');
      // The last colon separates the port, so "[::1]:6379" splits into "[::1]" and 6379, and the
      // brackets are then stripped to leave "::1".
      if (colon == std::string_view::npos) return base::Fail(Invalid(name, *value));
      std::string_view host = value->substr(0, colon);
      auto port = ParseInt(value->substr(colon + 1), 1, 65535);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      // Also catches "[]", which is empty once its brackets are gone.
      if (host.empty() || !port) return base::Fail(Invalid(name, *value));
      f.RedisHost = std::string(host);
      f.RedisPort = *port;
    } else if (name == "--redis-cluster") {
      // A repeated flag replaces the earlier list instead of adding to it.
      f.RedisCluster.clear();
      // The "<=" gives the empty piece after a trailing comma a turn, so that it is refused: in
      // "a:1," the first seed ends at 3, b becomes 4, which equals the size, and the seed found
      // there is empty. For "a:1" b also becomes 4, past the size of 3, and the loop ends. An
      // empty value is refused in the same way, so a list that is accepted has at least one seed.
      for (size_t b = 0; b <= value->size();) {
        size_t e = value->find(',', b);
        if (e == std::string_view::npos) e = value->size();
        const std::string_view seed = value->substr(b, e - b);
        const size_t colon = seed.rfind(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !ParseInt(seed.substr(colon + 1), 1, 65535)) {
          // Names the whole list, not just the seed that failed.
          return base::Fail(Invalid(name, *value));
        }
        // Kept as written, port and any brackets included, unlike the host of --redis.
        f.RedisCluster.emplace_back(seed);
        b = e + 1;
      }
    } else if (name == "--redis-replica-wait") {
      auto ms = ParseInt(*value, 0, 999);
      if (!ms) return base::Fail(Invalid(name, *value));
      f.RedisReplicaWait = *ms;
    } else if (name == "--redis-password-file") {
      if (value->empty()) return base::Fail(Invalid(name, *value));
      f.RedisPasswordFile = std::string(*value);
    } else if (std::string* file = FileFlag(f, name)) {
      if (value->empty()) return base::Fail(Invalid(name, *value));
      *file = std::string(*value);
    } else if (name == "--redis-user") {
      if (value->empty()) return base::Fail(Invalid(name, *value));
      f.RedisUser = std::string(*value);
    } else {
      // Reached only for --redis-db, the one name in IsValueFlag without a branch above.
      auto db = ParseInt(*value, 0, 1 << 30);
      if (!db) return base::Fail(Invalid(name, *value));
      f.RedisDb = *db;
    }
  }
  if (base::Status st = CheckTls(f); !st) return base::Fail(std::move(st.error()));
  // An empty list can only mean that --redis-cluster was not given.
  if (f.RedisReplicaWait && f.RedisCluster.empty()) {
    return base::Fail("--redis-replica-wait needs --redis-cluster");
  }
  return f;
}

// A password file takes precedence over envValue, and one that cannot be opened is an error, not a
// reason to fall back. An empty file gives an empty password, whereas an unset or empty envValue
// gives nullopt, meaning no password at all.
base::Result<std::optional<std::string>> ReadPassword(const Flags& flags, const char* envValue) {
  if (flags.RedisPasswordFile) {
    const std::string& path = *flags.RedisPasswordFile;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return base::Fail("cannot read redis password file " + path + ": " + std::strerror(errno));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return base::Fail("cannot read redis password file " + path);
    std::string password = content.str();
    // Drops one line ending at most, so "pw\n\n" keeps its first newline. "\r\n" is tested first
    // because the other branch would leave the "\r" in the password.
    if (password.ends_with("\r\n")) {
      password.resize(password.size() - 2);
    } else if (password.ends_with('\n')) {
      password.pop_back();
    }
    return password;
  }
  if (envValue != nullptr && *envValue != '\0') return std::string(envValue);
  return std::nullopt;
}

// The defaults quoted here are plain text, not read from Flags, so a changed default has to be
// changed here too.
std::string Usage() {
  return "usage: web-redis [--port N] [--redis HOST:PORT] [--redis-password-file PATH]\n"
         "                 [--redis-db N] [--redis-user NAME] [--redis-tls [--redis-ca FILE]\n"
         "                 [--redis-cert FILE --redis-key FILE]] \n"
         "                 [--redis-cluster HOST:PORT,... [--redis-replica-wait MS]]\n"
         "                 [--help]\n"
         "\n"
         "The token-login demo service with its state in Redis, so that several\n"
         "instances can share it.\n"
         "\n"
         "  --port N                    HTTP port on every interface (default 8080)\n"
         "  --redis HOST:PORT           Redis server (default 127.0.0.1:6379)\n"
         "  --redis-password-file PATH  file holding the Redis password; without it\n"
         "                              the password is read from " +
         std::string(kPasswordEnv) +
         "\n"
         "  --redis-db N                Redis database number (default 0)\n"
         "  --redis-user NAME           ACL user name sent with the password\n"
         "  --redis-tls                 connect to Redis over TLS\n"
         "  --redis-ca FILE             CA certificates (PEM) to verify the server with\n"
         "                              (default: the system's trust store)\n"
         "  --redis-cert FILE           client certificate (PEM), with --redis-key\n"
         "  --redis-key FILE            the client certificate's private key (PEM)\n"
         "  --redis-cluster HOST:PORT,...  seed nodes of a Redis Cluster (instead of\n"
         "                              --redis and --redis-db)\n"
         "  --redis-replica-wait MS     with --redis-cluster: how long a logout waits\n"
         "                              for a replica (WAIT 1), 0 for none (default 500)\n"
         "  --help                      this text\n"
         "\n"
         "GET /healthz answers 200 while Redis answers a PING in time, else 503.\n"
         "SIGTERM or SIGINT stops the service after the requests in flight.\n";
}

}  // namespace veltra::examples::web
