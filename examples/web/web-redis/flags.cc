/*
 * Turns the command line, the environment and a config file into one Flags value, driven by the
 * table kRows. Each source writes raw texts into a vector of Given that runs parallel to the
 * table, and a slot whose Where is set counts as taken. The sources are therefore read in order of
 * precedence, and a later one fills only the gaps. The rows' setters then check and store the
 * texts, so a bad value is reported in the same form wherever it came from. Rules that join
 * several settings run last, on the filled Flags.
 */
#include "veltra/examples/web/web-redis/flags.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#ifndef VELTRA_VERSION
// Must stay a string literal: VersionNumber returns a view of it, which is valid for the whole
// life of the process.
#define VELTRA_VERSION "unknown"
#endif

namespace veltra::examples::web {
namespace {

// Accepts the text only when from_chars consumes all of it and the number lies in [lo, hi], both
// ends included. "80x" fails because the parse stops before the end, "+80" because from_chars
// takes no plus sign, and a number too large for T through ec. With an unsigned T a leading minus
// fails as well.
template <typename T>
std::optional<T> ParseInt(std::string_view s, T lo, T hi) {
  T v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) {
    return std::nullopt;
  }
  return v;
}

// Writes the field only on success. T is deduced from the field and both bounds together, so all
// three must have the same type; that is why the size_t rows pass size_t{0} instead of 0.
template <typename T>
bool SetInt(T& field, std::string_view v, T lo, T hi) {
  auto n = ParseInt<T>(v, lo, hi);
  if (n) field = *n;
  return n.has_value();
}

// Refuses empty text, so "--log-file=" is an error and not a way to go back to the default.
bool SetText(std::string& field, std::string_view v) {
  if (v.empty()) return false;
  field = std::string(v);
  return true;
}

// The overload for settings where "not given" must stay distinguishable from a text; the field's
// type selects it.
bool SetText(std::optional<std::string>& field, std::string_view v) {
  if (v.empty()) return false;
  field = std::string(v);
  return true;
}

// "true"/"false" and their usual spellings; none for anything else.
std::optional<bool> ParseBool(std::string_view v) {
  std::string s(v);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (s == "1" || s == "true" || s == "on" || s == "yes") return true;
  if (s == "0" || s == "false" || s == "off" || s == "no") return false;
  return std::nullopt;
}

// For rows with an "on|off" argument, which do not pass through NormalizeSwitch. Only the exact
// lower-case words count, so "true" or "ON" is refused here from every source.
bool SetOnOff(bool& field, std::string_view v) {
  if (v == "on")
    field = true;
  else if (v == "off")
    field = false;
  else
    return false;
  return true;
}

// HOST:PORT, the host possibly an IPv6 address in brackets.
bool SetRedis(Flags& f, std::string_view v) {
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:6379" gives the host "[::1]" and
  // port 6379, and the brackets are then dropped, so RedisHost holds "::1".
  auto colon = v.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = v.substr(0, colon);
  auto port = ParseInt(v.substr(colon + 1), 1, 65535);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || !port) return false;
  f.RedisHost = std::string(host);
  f.RedisPort = *port;
  return true;
}

// Splits at commas and collects the seeds aside, so that a bad one leaves the flags untouched. The
// loop runs while b <= size, which gives an empty last piece its turn: for "a:1," b becomes 4, the
// size, the piece is empty and the list is refused. After a good last piece b is size + 1 and the
// loop ends. Seeds are stored as written, brackets included.
bool SetCluster(Flags& f, std::string_view v) {
  std::vector<std::string> seeds;
  for (size_t b = 0; b <= v.size();) {
    size_t e = v.find(',', b);
    if (e == std::string_view::npos) e = v.size();
    const std::string_view seed = v.substr(b, e - b);
    const size_t colon = seed.rfind(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !ParseInt(seed.substr(colon + 1), 1, 65535)) {
      return false;
    }
    seeds.emplace_back(seed);
    b = e + 1;
  }
  f.RedisCluster = std::move(seeds);
  return true;
}

// ADDR:PORT: an IPv4 address or a bracketed IPv6 one (the engine's listen
// address), the port 1 to 65535.
bool SetListen(Flags& f, std::string_view v) {
  const size_t colon = v.rfind(':');
  if (colon == std::string_view::npos || !ParseInt(v.substr(colon + 1), 1, 65535)) return false;
  std::string_view host = v.substr(0, colon);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const auto net = Cidr::Parse(host);
  // An address, not a network ("10.0.0.0/8" or a name).
  if (!net || host.find('/') != std::string_view::npos) return false;
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6 != bracketed) return false;
  f.Listen = std::string(v);
  return true;
}

// The match is exact, so "JWT" is refused; ParseFlags relies on that when it compares the stored
// style with "jwt".
bool SetTokenStyle(Flags& f, std::string_view v) {
  for (std::string_view s :
       {"uuid", "simple", "random32", "random64", "random128", "jwt", "hash", "timestamp", "tik"}) {
    if (v == s) {
      f.TokenStyle = std::string(v);
      return true;
    }
  }
  return false;
}

// A header name the token may travel in: an HTTP token, so also a cookie
// and query name.
bool SetTokenName(Flags& f, std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  // Reading the bytes as unsigned char keeps std::isalnum defined for values above 127. Separators
  // such as space, ":", ";" and "=" are not in the list and fail.
  for (unsigned char ch : v) {
    if (!std::isalnum(ch) &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) == std::string_view::npos) {
      return false;
    }
  }
  f.TokenName = std::string(v);
  return true;
}

bool SetLogFormat(Flags& f, std::string_view v) {
  if (v == "text")
    f.Format = LogFormat::kText;
  else if (v == "json")
    f.Format = LogFormat::kJson;
  else
    return false;
  return true;
}

bool SetLogLevel(Flags& f, std::string_view v) {
  if (v == "debug")
    f.Level = LogLevel::kDebug;
  else if (v == "info")
    f.Level = LogLevel::kInfo;
  else if (v == "warn")
    f.Level = LogLevel::kWarn;
  else if (v == "error")
    f.Level = LogLevel::kError;
  else
    return false;
  return true;
}

// Appends where the other setters overwrite, so calling it once per value builds up the list.
bool SetTrustedProxy(Flags& f, std::string_view v) {
  auto net = Cidr::Parse(v);
  if (net) f.TrustedProxies.push_back(std::move(*net));
  return net.has_value();
}

// Bounds the token times in both directions. 2^40 seconds is about 34,800 years, and even
// expressed in microseconds (about 1.1e18) it fits in an int64_t.
constexpr int64_t kMaxSeconds = int64_t{1} << 40;
constexpr size_t kMaxPool = 1 << 16;

// One setting. A switch has no Arg: its Set gets "true" or "false".
struct Row {
  const char* Name;  // the flag without its dashes
  const char* Arg;   // e.g. "N"; nullptr for a switch
  const char* Default;
  const char* Help;
  bool (*Set)(Flags&, std::string_view);
  bool Repeat = false;  // every value counts, not only the last
};

// Cannot fail, and takes any text but "true" as off. Each source must therefore deliver normalized
// text: the command line stores "true" itself, the other two call NormalizeSwitch.
bool SetSwitch(bool& field, std::string_view v) {
  field = v == "true";
  return true;
}

// The position of a row is its index in the Given vector, and "config" must stay first: ParseFlags
// applies row 0 ahead of the others, and ReadConfigFile refuses it as a key. The Default column is
// only printed by Usage; the values in effect are the initializers in Flags, so a changed default
// has to be changed in both places.
const Row kRows[] = {
    {"config", "FILE", "", "read settings from FILE (keys named as the flags)",
     [](Flags& f, std::string_view v) { return SetText(f.ConfigFile, v); }},
    {"port", "N", "8080", "HTTP port on every interface",
     [](Flags& f, std::string_view v) { return SetInt(f.Port, v, 1, 65535); }},
    {"listen", "ADDR:PORT", "", "HTTP address instead of --port (IPv4, or [IPv6])", SetListen},
    {"io-threads", "N", "0", "HTTP I/O threads (0: one per CPU less the store's)",
     [](Flags& f, std::string_view v) { return SetInt(f.IoThreads, v, 0, 1024); }},
    {"drain-seconds", "N", "0", "on SIGTERM/SIGINT: /readyz answers 503 this long before the stop",
     [](Flags& f, std::string_view v) { return SetInt(f.DrainSeconds, v, 0, 3600); }},
    {"redis", "HOST:PORT", "127.0.0.1:6379", "Redis server", SetRedis},
    {"redis-password-file", "PATH", "",
     "file holding the Redis password (else VELTRA_REDIS_PASSWORD)",
     [](Flags& f, std::string_view v) { return SetText(f.RedisPasswordFile, v); }},
    {"redis-db", "N", "0", "Redis database number",
     [](Flags& f, std::string_view v) { return SetInt(f.RedisDb, v, 0, 1 << 30); }},
    {"redis-user", "NAME", "", "ACL user name sent with the password",
     [](Flags& f, std::string_view v) { return SetText(f.RedisUser, v); }},
    {"redis-key-prefix", "TEXT", "", "put before every key on Redis (no \"{\" or \"}\")",
     [](Flags& f, std::string_view v) { return SetText(f.RedisKeyPrefix, v); }},
    {"redis-tls", nullptr, "false", "connect to Redis over TLS",
     [](Flags& f, std::string_view v) { return SetSwitch(f.RedisTls, v); }},
    {"redis-ca", "FILE", "", "CA certificates (PEM) to verify Redis with (default: the system's)",
     [](Flags& f, std::string_view v) { return SetText(f.RedisCa, v); }},
    {"redis-cert", "FILE", "", "client certificate (PEM), with --redis-key",
     [](Flags& f, std::string_view v) { return SetText(f.RedisCert, v); }},
    {"redis-key", "FILE", "", "the client certificate's private key (PEM)",
     [](Flags& f, std::string_view v) { return SetText(f.RedisKey, v); }},
    {"redis-cluster", "HOST:PORT,...", "",
     "seed nodes of a Redis Cluster (instead of --redis and --redis-db)", SetCluster},
    {"redis-replica-wait", "MS", "500",
     "with --redis-cluster: how long a logout waits for a replica, 0 for none",
     [](Flags& f, std::string_view v) {
       // Parsed into a local int because the field is an optional, which SetInt's single T cannot
       // match. An explicit 0 is stored as 0 and stays different from unset.
       int ms = 0;
       if (!SetInt(ms, v, 0, 999)) return false;
       f.RedisReplicaWait = ms;
       return true;
     }},
    {"redis-connections", "N", "0",
     "connections to Redis (0: 1 or 2 by the CPUs; a cluster: CPUs/6, at most 8, per master)",
     [](Flags& f, std::string_view v) { return SetInt(f.RedisConnections, v, 0, 64); }},
    {"redis-timeout-ms", "MS", "1000", "deadline of every Redis command",
     [](Flags& f, std::string_view v) { return SetInt(f.RedisTimeoutMs, v, 1, 60'000); }},
    {"store-threads", "N", "0", "threads of the store-bound routes (0: 64; a cluster: 192)",
     [](Flags& f, std::string_view v) { return SetInt(f.StoreThreads, v, size_t{0}, kMaxPool); }},
    {"store-queue", "N", "4096", "requests waiting for those threads before 503 \"server busy\"",
     [](Flags& f, std::string_view v) { return SetInt(f.StoreQueue, v, size_t{0}, kMaxPool); }},
    {"token-timeout", "S", "7200", "token lifetime in seconds, renewed by use (<= 0: none)",
     [](Flags& f, std::string_view v) {
       return SetInt(f.TokenTimeout, v, -kMaxSeconds, kMaxSeconds);
     }},
    {"token-active-timeout", "S", "-1", "inactivity limit in seconds (<= 0: none)",
     [](Flags& f, std::string_view v) {
       return SetInt(f.TokenActiveTimeout, v, -kMaxSeconds, kMaxSeconds);
     }},
    {"token-max-lifetime", "S", "0", "absolute lifetime in seconds from the login (<= 0: none)",
     [](Flags& f, std::string_view v) {
       return SetInt(f.TokenMaxLifetime, v, -kMaxSeconds, kMaxSeconds);
     }},
    {"token-style", "STYLE", "uuid",
     "uuid, simple, random32, random64, random128, jwt, hash, timestamp or tik", SetTokenStyle},
    {"token-name", "NAME", "token", "header, cookie and query parameter carrying the token",
     SetTokenName},
    {"jwt-secret-file", "PATH", "", "file holding the key of --token-style jwt",
     [](Flags& f, std::string_view v) { return SetText(f.JwtSecretFile, v); }},
    {"metrics", "on|off", "on", "count requests, logins and store commands for GET /metrics",
     [](Flags& f, std::string_view v) { return SetOnOff(f.Metrics, v); }},
    {"access-log", "on|off", "on", "one line per request on standard output",
     [](Flags& f, std::string_view v) { return SetOnOff(f.AccessLog, v); }},
    {"log-format", "text|json", "text", "form of the log lines", SetLogFormat},
    {"log-level", "LEVEL", "info", "debug, info, warn or error: the least that is written",
     SetLogLevel},
    {"log-file", "PATH", "", "append the log there instead of standard error (reopened on SIGHUP)",
     [](Flags& f, std::string_view v) { return SetText(f.LogFile, v); }},
    {"trusted-proxy", "CIDR", "",
     "a proxy whose X-Forwarded-For is believed for the client address (repeatable)",
     SetTrustedProxy, true},
    {"check-config", nullptr, "false",
     "check the settings and that Redis answers, then exit 0 or 1 with the reason",
     [](Flags& f, std::string_view v) { return SetSwitch(f.CheckConfig, v); }},
    {"version", nullptr, "false", "print the version and exit",
     [](Flags& f, std::string_view v) { return SetSwitch(f.Version, v); }},
    {"help", nullptr, "false", "this text",
     [](Flags& f, std::string_view v) { return SetSwitch(f.Help, v); }},
};

// Derives the variable from the flag: "redis-timeout-ms" becomes "VELTRA_REDIS_TIMEOUT_MS".
std::string EnvName(std::string_view name) {
  std::string env = "VELTRA_";
  for (char ch : name) {
    env.push_back(ch == '-' ? '_'
                            : static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  return env;
}

// Matches the whole name, without abbreviations. The pointer leads into kRows, so a caller can
// subtract kRows from it to get the row's index; an unknown name gives nullptr.
const Row* FindRow(std::string_view name) {
  for (const Row& row : kRows) {
    if (name == row.Name) return &row;
  }
  return nullptr;
}

// Takes only the place where the password was found, not the password, so the error text cannot
// repeat it.
std::string PasswordRefusal(std::string_view where) {
  return std::string(where) +
         " is not accepted: a password on the command line is visible to other users; use "
         "--redis-password-file PATH or " +
         kPasswordEnv;
}

// The values of one setting and where they came from, for the error texts.
struct Given {
  std::vector<std::string> Values;
  std::string Where;  // "--port", "VELTRA_PORT" or "port in FILE"
};

// The command line, parsed by CLI11 into `given` (one entry per row).
base::Status ParseCommandLine(std::span<const std::string_view> args, std::vector<Given>& given) {
  // A first pass over the arguments settles what the table must decide before CLI11 sees them: the
  // refused password flag, a switch given a value, and an empty value after "=".
  std::vector<std::string> argv;
  for (std::string_view arg : args) {
    const size_t eq = arg.find('=');
    // Without "=" eq is npos and substr returns the whole argument, so both spellings of a flag
    // are looked up alike.
    const std::string_view name = arg.substr(0, eq);
    if (name == "--redis-password") return base::Fail(PasswordRefusal("--redis-password"));
    const Row* row = name.starts_with("--") ? FindRow(name.substr(2)) : nullptr;
    if (row != nullptr && eq != std::string_view::npos) {
      if (row->Arg == nullptr) return base::Fail(std::string(name) + " takes no value");
      // An empty value after "=" is a value (which the row refuses), not a
      // missing one.
      if (eq + 1 == arg.size()) {
        // "--redis-user=" goes on as the two arguments "--redis-user" and "", and SetText then
        // refuses the empty text.
        argv.emplace_back(name);
        argv.emplace_back();
        continue;
      }
    }
    argv.emplace_back(arg == "-h" ? "--help" : arg);
  }

  CLI::App app;
  // Removes CLI11's built-in help flag, which would clash with the "help" row added below. Extras
  // are allowed so that unknown arguments end up in remaining() and are reported with this
  // program's own text.
  app.set_help_flag();
  app.allow_extras();
  // Sized in full before the loop because each option keeps a reference to its element; growing
  // the vector later would leave those references dangling.
  std::vector<std::vector<std::string>> values(std::size(kRows));
  std::vector<CLI::Option*> options;
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    const std::string flag = std::string("--") + row.Name;
    // A vector option would by default go on taking the arguments after its first value. With
    // extra arguments off each occurrence takes one, so in "--trusted-proxy A B" the B is left
    // over and reported as unknown.
    CLI::Option* opt = row.Arg == nullptr
                           ? app.add_flag(flag)
                           : app.add_option(flag, values[i])->allow_extra_args(false);
    if (row.Arg != nullptr && !row.Repeat) {
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    options.push_back(opt);
  }
  // CLI11's parse overload for a vector takes the arguments from the back, so it expects them in
  // reverse order.
  std::reverse(argv.begin(), argv.end());
  // ArgumentMismatch derives from ParseError, so its handler has to come first or the general one
  // would catch it.
  try {
    app.parse(argv);
  } catch (const CLI::ArgumentMismatch& e) {
    // "--port: 1 required TEXT missing"
    const std::string what = e.what();
    return base::Fail("missing value for " + what.substr(0, what.find(':')));
  } catch (const CLI::ParseError& e) {
    return base::Fail(e.what());
  }
  if (const std::vector<std::string> rest = app.remaining(); !rest.empty()) {
    return base::Fail("unknown flag: " + rest.front());
  }
  for (size_t i = 0; i < std::size(kRows); ++i) {
    // A flag that was not given keeps an empty Where, which leaves its slot open to the
    // environment and the file.
    if (options[i]->count() == 0) continue;
    given[i].Where = std::string("--") + kRows[i].Name;
    given[i].Values = kRows[i].Arg == nullptr ? std::vector<std::string>{"true"} : values[i];
  }
  return base::Ok();
}

// A switch's value from the environment or a file: "true" or "false".
base::Status NormalizeSwitch(Given& g) {
  for (std::string& v : g.Values) {
    auto b = ParseBool(v);
    if (!b) return base::Fail("invalid " + g.Where + ": " + v);
    v = *b ? "true" : "false";
  }
  return base::Ok();
}

// The settings of the config file `path` that neither the command line nor
// the environment gave.
base::Status ReadConfigFile(const std::string& path, std::vector<Given>& given) {
  std::ifstream in(path);
  if (!in) return base::Fail("cannot read config file " + path + ": " + std::strerror(errno));
  std::vector<CLI::ConfigItem> items;
  try {
    items = CLI::ConfigTOML().from_config(in);
  } catch (const CLI::Error& e) {
    return base::Fail("config file " + path + ": " + e.what());
  }
  for (const CLI::ConfigItem& item : items) {
    if (item.name == "++" || item.name == "--") continue;  // a section's bounds
    const std::string key = item.fullname();
    if (key == "redis-password") {
      return base::Fail(PasswordRefusal("redis-password in " + path));
    }
    // A key inside a section never matches a row: "port" under "[http]" has the parent "http" and
    // is reported as the unknown key "http.port".
    const Row* row = item.parents.empty() ? FindRow(item.name) : nullptr;
    if (row == nullptr || row == &kRows[0]) {
      return base::Fail("unknown key in config file " + path + ": " + key);
    }
    Given& g = given[static_cast<size_t>(row - kRows)];
    // Skipping comes before the checks below, so a file value that is overridden is not validated
    // either.
    if (!g.Where.empty()) continue;  // the command line or the environment gave it
    g.Where = key + " in " + path;
    g.Values = item.inputs;
    // A list is for repeatable rows only: "port = [1, 2]" has two inputs and is refused, as is a
    // key with no value.
    if (!row->Repeat && g.Values.size() != 1) {
      return base::Fail(g.Where + " takes one value");
    }
    if (row->Arg == nullptr) {
      if (base::Status st = NormalizeSwitch(g); !st) return st;
    }
  }
  return base::Ok();
}

// Refuses TLS files given without TLS, which would otherwise have no effect, and a certificate
// without its key or the reverse. The texts name the flags even when the values came from the
// environment or the file.
base::Status CheckTls(const Flags& f) {
  if (!f.RedisTls) {
    for (auto [name, file] :
         {std::pair{"--redis-ca", &f.RedisCa}, std::pair{"--redis-cert", &f.RedisCert},
          std::pair{"--redis-key", &f.RedisKey}}) {
      if (!file->empty()) return base::Fail(std::string(name) + " needs --redis-tls");
    }
  }
  if (f.RedisCert.empty() != f.RedisKey.empty()) {
    return base::Fail("--redis-cert and --redis-key go together");
  }
  return base::Ok();
}

// Reads the bytes untranslated and removes at most one line break, since further ones or spaces
// may belong to the secret: "abc\n\n" yields "abc\n". An empty result is not an error here; the
// callers decide.
base::Result<std::string> ReadSecretFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Fail("cannot read " + std::string(what) + " " + path + ": " +
                      std::strerror(errno));
  }
  std::ostringstream content;
  content << in.rdbuf();
  // Tests the input stream only. For an empty file the insertion above sets failbit on content,
  // not on in, and the secret is simply empty.
  if (in.bad()) return base::Fail("cannot read " + std::string(what) + " " + path);
  std::string secret = content.str();
  if (secret.ends_with("\r\n")) {
    secret.resize(secret.size() - 2);
  } else if (secret.ends_with('\n')) {
    secret.pop_back();
  }
  return secret;
}

}  // namespace

Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because the buffer getenv points to may change when the environment is
    // modified.
    return std::string(v);
  };
}

base::Result<Flags> ParseFlags(std::span<const std::string_view> args, const Environment& env) {
  std::vector<Given> given(std::size(kRows));
  if (base::Status st = ParseCommandLine(args, given); !st)
    return base::Fail(std::move(st.error()));
  // An empty std::function means no environment; calling it would throw.
  if (env) {
    for (size_t i = 0; i < std::size(kRows); ++i) {
      if (!given[i].Where.empty()) continue;
      const std::string name = EnvName(kRows[i].Name);
      std::optional<std::string> v = env(name);
      if (!v || v->empty()) continue;
      given[i].Where = name;
      // A variable supplies exactly one value and is not split here, so a repeatable flag gets a
      // single entry from the environment. The list in VELTRA_REDIS_CLUSTER is split by its
      // setter.
      given[i].Values = {std::move(*v)};
      if (kRows[i].Arg == nullptr) {
        if (base::Status st = NormalizeSwitch(given[i]); !st) {
          return base::Fail(std::move(st.error()));
        }
      }
    }
  }
  Flags f;
  // The config file first: it names where the rest comes from.
  if (!given[0].Values.empty()) {
    if (!kRows[0].Set(f, given[0].Values.back())) {
      return base::Fail("invalid " + given[0].Where + ": " + given[0].Values.back());
    }
    // Runs after the environment has been read, so the slots already taken are known, and the
    // file's own name may have come from VELTRA_CONFIG.
    if (base::Status st = ReadConfigFile(f.ConfigFile, given); !st) {
      return base::Fail(std::move(st.error()));
    }
  }
  // Starts at 1 because row 0 was applied above. The setter runs once per value, in the order
  // given, which is how SetTrustedProxy receives a whole list.
  for (size_t i = 1; i < std::size(kRows); ++i) {
    for (const std::string& v : given[i].Values) {
      if (!kRows[i].Set(f, v)) return base::Fail("invalid " + given[i].Where + ": " + v);
    }
  }
  if (base::Status st = CheckTls(f); !st) return base::Fail(std::move(st.error()));
  // Tests whether the wait was given, not its value, so "--redis-replica-wait 0" without a cluster
  // is refused too.
  if (f.RedisReplicaWait && f.RedisCluster.empty()) {
    return base::Fail("--redis-replica-wait needs --redis-cluster");
  }
  // Only checks that a file is named; its content is read later, by ReadJwtSecret.
  if (f.TokenStyle == "jwt" && !f.JwtSecretFile) {
    return base::Fail("--token-style jwt needs --jwt-secret-file");
  }
  return f;
}

// A named file settles the matter: if it cannot be read the call fails, and if it is empty the
// result is an empty password, without falling back to envValue.
base::Result<std::optional<std::string>> ReadPassword(const Flags& flags, const char* envValue) {
  if (flags.RedisPasswordFile) {
    auto password = ReadSecretFile(*flags.RedisPasswordFile, "redis password file");
    if (!password) return base::Fail(std::move(password.error()));
    return std::optional<std::string>(std::move(*password));
  }
  if (envValue != nullptr && *envValue != '\0') return std::string(envValue);
  return std::nullopt;
}

base::Result<std::string> ReadJwtSecret(const Flags& flags) {
  if (!flags.JwtSecretFile) return base::Fail("--token-style jwt needs --jwt-secret-file");
  auto secret = ReadSecretFile(*flags.JwtSecretFile, "jwt secret file");
  // A failed read skips this test and is returned below with its own reason.
  if (secret && secret->empty()) {
    return base::Fail("jwt secret file " + *flags.JwtSecretFile + " is empty");
  }
  return secret;
}

std::string Usage() {
  std::string out =
      "usage: web-redis [FLAG...]\n"
      "\n"
      "The token-login demo service with its state in Redis, so that several\n"
      "instances can share it.\n"
      "\n"
      "Every flag can also be set by the environment variable shown, or by a key\n"
      "of the same name in the --config file; a flag beats the environment, which\n"
      "beats the file. The Redis password comes from --redis-password-file or\n"
      "from " +
      std::string(kPasswordEnv) + ", never from the command line.\n\n";
  for (const Row& row : kRows) {
    std::string left = std::string("  --") + row.Name;
    if (row.Arg != nullptr) left += std::string(" ") + row.Arg;
    out += left;
    // The help text starts at column 32: "  --port N" has 10 characters and gets 22 spaces. A left
    // part of 32 or more would put the help on a line of its own.
    out += left.size() < 32 ? std::string(32 - left.size(), ' ') : "\n" + std::string(32, ' ');
    out += row.Help;
    out += "\n" + std::string(32, ' ') + "env " + EnvName(row.Name);
    if (row.Default[0] != '\0') out += std::string(", default ") + row.Default;
    out += "\n";
  }
  out +=
      "\n"
      "GET /livez answers 200 while the process serves; GET /readyz (and /healthz)\n"
      "200 while Redis answers a PING in time, else 503. GET /auth answers a\n"
      "gateway's forward-authentication request. SIGTERM or SIGINT stops the\n"
      "service after --drain-seconds and the requests in flight; SIGHUP reopens\n"
      "the --log-file.\n";
  return out;
}

std::string VersionLine() { return std::string("web-redis ") + VELTRA_VERSION; }

std::string_view VersionNumber() { return VELTRA_VERSION; }

}  // namespace veltra::examples::web
