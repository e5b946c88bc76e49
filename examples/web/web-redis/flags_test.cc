/*
 * Pins down how a command line, an environment and a config file become one Flags value, and the
 * error text that a refused input gives. The plain tests hand ParseFlags arguments alone, while
 * the fixture's tests add an environment lookup and files written to a temporary directory, to
 * show which source wins. The tests assert success or failure before they read a value or an error
 * from the result. Password handling is tested apart: ReadPassword takes the parsed Flags and the
 * variable's text, and a password given directly must be refused without being repeated.
 */
#include "veltra/examples/web/web-redis/flags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace veltra::examples::web {
namespace {

// Takes a vector so that a test can pass a braced list. The views point at the caller's text,
// which must outlive the call; here that text is string literals. No environment lookup is passed,
// unlike in the FlagsSourcesTest cases.
base::Result<Flags> Parse(std::vector<std::string_view> args) { return ParseFlags(args); }

TEST(FlagsTest, Defaults) {
  auto f = Parse({});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Port, 8080);
  EXPECT_EQ(f->RedisHost, "127.0.0.1");
  EXPECT_EQ(f->RedisPort, 6379);
  // Unset, which is not the same as an empty path: an empty one is refused in Errors below, and
  // ReadPassword turns to the environment's password when no file is named.
  EXPECT_FALSE(f->RedisPasswordFile);
  EXPECT_EQ(f->RedisDb, 0);
  EXPECT_FALSE(f->RedisUser);
  EXPECT_EQ(f->RedisKeyPrefix, "");
  EXPECT_FALSE(f->RedisTls);
  EXPECT_EQ(f->RedisCa, "");
  EXPECT_EQ(f->RedisCert, "");
  EXPECT_EQ(f->RedisKey, "");
  EXPECT_FALSE(f->Help);
}

TEST(FlagsTest, TlsAndUser) {
  // Both spellings are mixed on purpose: "--redis-ca" takes the next argument as its value,
  // "--redis-cert=" carries its own. A switch such as --redis-tls takes none, so the argument
  // after it is read as a new flag.
  auto f = Parse({"--redis-tls", "--redis-ca", "/etc/ca.pem", "--redis-cert=/c.pem", "--redis-key",
                  "/k.pem", "--redis-user=svc"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->RedisTls);
  EXPECT_EQ(f->RedisCa, "/etc/ca.pem");
  EXPECT_EQ(f->RedisCert, "/c.pem");
  EXPECT_EQ(f->RedisKey, "/k.pem");
  EXPECT_EQ(f->RedisUser, "svc");

  f = Parse({"--redis-tls"});  // the system's trust store, no client certificate
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->RedisTls);
  EXPECT_EQ(f->RedisCa, "");
}

TEST(FlagsTest, Values) {
  // One argument sets two fields here: "cache.internal:6380" is split into the host and the number
  // 6380.
  auto f = Parse({"--port", "9000", "--redis=cache.internal:6380", "--redis-db", "3",
                  "--redis-password-file=/run/secrets/redis"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Port, 9000);
  EXPECT_EQ(f->RedisHost, "cache.internal");
  EXPECT_EQ(f->RedisPort, 6380);
  EXPECT_EQ(f->RedisDb, 3);
  EXPECT_EQ(f->RedisPasswordFile, "/run/secrets/redis");
  f = Parse({"--redis-key-prefix", "shop:"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->RedisKeyPrefix, "shop:");

  // The brackets only keep the colons of an IPv6 address apart from the port's, so the host is
  // stored without them: "[::1]:7000" gives "::1" and 7000. The --help switch does not stop the
  // other flags from being stored.
  f = Parse({"--redis", "[::1]:7000", "--help"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->RedisHost, "::1");
  EXPECT_EQ(f->RedisPort, 7000);
  EXPECT_TRUE(f->Help);
  EXPECT_TRUE(f->RedisCluster.empty());

  // Unlike --redis, the list is split at commas only and each entry stays whole text, port and
  // brackets included. The order is kept.
  f = Parse({"--redis-cluster", "10.0.0.1:7000,node-b:7001,[::1]:7002"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->RedisCluster,
            (std::vector<std::string>{"10.0.0.1:7000", "node-b:7001", "[::1]:7002"}));
  // Unset must stay distinct from 0: main leaves the cluster's own setting alone when it is unset,
  // and turns the wait for a replica off when it is 0.
  EXPECT_FALSE(f->RedisReplicaWait);

  f = Parse({"--redis-cluster=a:1", "--redis-replica-wait", "0"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->RedisReplicaWait, 0);
  // 999 is accepted and 1000 is refused in Errors. The flag stands before the --redis-cluster it
  // needs, so that need can't be judged until the whole command line has been read.
  f = Parse({"--redis-replica-wait=999", "--redis-cluster=a:1"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->RedisReplicaWait, 999);
}

TEST(FlagsTest, Errors) {
  // Each case pairs arguments with the whole error text, so any rewording in ParseFlags shows up
  // here. The refused value is repeated as it was given, and an empty one leaves the text ending
  // in a colon and a space. A number must be used up to its end ("80x" fails), and one empty or
  // portless entry spoils a whole cluster list. The later cases cover flags that are valid alone
  // but need another, such as a certificate without its key.
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"--port"}, "missing value for --port"},
      {{"--port", "0"}, "invalid --port: 0"},
      {{"--port", "65536"}, "invalid --port: 65536"},
      {{"--port=80x"}, "invalid --port: 80x"},
      {{"--redis", "localhost"}, "invalid --redis: localhost"},
      {{"--redis", ":6379"}, "invalid --redis: :6379"},
      {{"--redis", "host:"}, "invalid --redis: host:"},
      {{"--redis-db", "-1"}, "invalid --redis-db: -1"},
      {{"--redis-password-file="}, "invalid --redis-password-file: "},
      {{"--redis-cluster", "a:1,,b:2"}, "invalid --redis-cluster: a:1,,b:2"},
      {{"--redis-cluster=a:1,b"}, "invalid --redis-cluster: a:1,b"},
      {{"--redis-cluster", ":1"}, "invalid --redis-cluster: :1"},
      {{"--redis-cluster=a:1", "--redis-replica-wait=1000"}, "invalid --redis-replica-wait: 1000"},
      {{"--redis-cluster=a:1", "--redis-replica-wait=-1"}, "invalid --redis-replica-wait: -1"},
      {{"--redis-replica-wait=100"}, "--redis-replica-wait needs --redis-cluster"},
      {{"--verbose"}, "unknown flag: --verbose"},
      {{"8080"}, "unknown flag: 8080"},
      {{"--redis-tls=yes"}, "--redis-tls takes no value"},
      {{"--redis-ca", "/ca.pem"}, "--redis-ca needs --redis-tls"},
      {{"--redis-cert", "/c.pem", "--redis-key", "/k.pem"}, "--redis-cert needs --redis-tls"},
      {{"--redis-tls", "--redis-cert", "/c.pem"}, "--redis-cert and --redis-key go together"},
      {{"--redis-tls", "--redis-key=/k.pem"}, "--redis-cert and --redis-key go together"},
      {{"--redis-tls", "--redis-ca="}, "invalid --redis-ca: "},
      {{"--redis-user"}, "missing value for --redis-user"},
      {{"--redis-user="}, "invalid --redis-user: "},
  };
  for (const auto& [args, text] : cases) {
    auto f = Parse(args);
    // Stops the test if the input was accepted, since the next line reads an error that would not
    // be there.
    ASSERT_FALSE(f) << text;
    EXPECT_EQ(f.error().Text(), text);
  }
}

TEST(FlagsTest, NewSettings) {
  // Every value differs from its default where the Defaults test or the usage text shows one, so a
  // flag that was read but not stored would be noticed. "-1" after --token-timeout is taken as its
  // value although it begins with a dash; --redis-db in Errors treats it the same way and then
  // refuses it by range.
  auto f = Parse({"--listen",
                  "127.0.0.1:9000",
                  "--io-threads=3",
                  "--drain-seconds",
                  "15",
                  "--redis-connections",
                  "2",
                  "--redis-timeout-ms=250",
                  "--store-threads",
                  "8",
                  "--store-queue=16",
                  "--token-timeout",
                  "-1",
                  "--token-active-timeout=600",
                  "--token-max-lifetime",
                  "86400",
                  "--token-style",
                  "random64",
                  "--token-name",
                  "satoken",
                  "--access-log=off",
                  "--metrics=off",
                  "--log-format",
                  "json",
                  "--log-level=warn",
                  "--log-file",
                  "/var/log/w.log",
                  "--trusted-proxy",
                  "10.0.0.0/8",
                  "--trusted-proxy=::1",
                  "--check-config"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Listen, "127.0.0.1:9000");
  EXPECT_EQ(f->IoThreads, 3);
  EXPECT_EQ(f->DrainSeconds, 15);
  EXPECT_EQ(f->RedisConnections, 2);
  EXPECT_EQ(f->RedisTimeoutMs, 250);
  EXPECT_EQ(f->StoreThreads, 8u);
  EXPECT_EQ(f->StoreQueue, 16u);
  EXPECT_EQ(f->TokenTimeout, -1);
  EXPECT_EQ(f->TokenActiveTimeout, 600);
  EXPECT_EQ(f->TokenMaxLifetime, 86400);
  EXPECT_EQ(f->TokenStyle, "random64");
  EXPECT_EQ(f->TokenName, "satoken");
  EXPECT_FALSE(f->AccessLog);
  EXPECT_FALSE(f->Metrics);
  EXPECT_EQ(f->Format, LogFormat::kJson);
  EXPECT_EQ(f->Level, LogLevel::kWarn);
  EXPECT_EQ(f->LogFile, "/var/log/w.log");
  ASSERT_EQ(f->TrustedProxies.size(), 2u);  // repeatable: both count
  // The entries keep the order of the command line, and Text() gives back the form they were
  // written in: a range with its prefix length, a single address without one.
  EXPECT_EQ(f->TrustedProxies[0].Text(), "10.0.0.0/8");
  EXPECT_EQ(f->TrustedProxies[1].Text(), "::1");
  EXPECT_TRUE(f->CheckConfig);
  EXPECT_FALSE(f->Version);

  // The last of a flag given twice counts, as before.
  f = Parse({"--port", "1", "--port=2", "--listen=[::1]:7", "--version"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Port, 2);
  EXPECT_EQ(f->Listen, "[::1]:7");
  EXPECT_TRUE(f->Version);

  const std::pair<std::vector<std::string_view>, std::string> errors[] = {
      {{"--listen", "localhost:80"}, "invalid --listen: localhost:80"},
      {{"--listen", "::1:80"}, "invalid --listen: ::1:80"},
      {{"--listen", "[127.0.0.1]:80"}, "invalid --listen: [127.0.0.1]:80"},
      {{"--listen", "10.0.0.0/8:80"}, "invalid --listen: 10.0.0.0/8:80"},
      {{"--listen", "127.0.0.1:0"}, "invalid --listen: 127.0.0.1:0"},
      {{"--drain-seconds", "-1"}, "invalid --drain-seconds: -1"},
      {{"--redis-timeout-ms", "0"}, "invalid --redis-timeout-ms: 0"},
      {{"--token-style", "UUID"}, "invalid --token-style: UUID"},
      {{"--token-style", "jwt"}, "--token-style jwt needs --jwt-secret-file"},
      {{"--token-name", "a b"}, "invalid --token-name: a b"},
      {{"--access-log", "yes"}, "invalid --access-log: yes"},
      {{"--log-format", "xml"}, "invalid --log-format: xml"},
      {{"--log-level", "trace"}, "invalid --log-level: trace"},
      {{"--trusted-proxy", "10.0.0.1/8"}, "invalid --trusted-proxy: 10.0.0.1/8"},
      {{"--check-config=1"}, "--check-config takes no value"},
      {{"--config"}, "missing value for --config"},
  };
  for (const auto& [args, text] : errors) {
    auto e = Parse(args);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error().Text(), text);
  }
}

// A config file, an environment and a command line together: each setting
// from the first of the command line, the environment and the file that
// has it.
class FlagsSourcesTest : public testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's directory.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("web-redis-sources-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // Runs after each test, also after a failed assertion, so the files a test wrote last only as
  // long as that test.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The counter gives each file its own name, so that one test can hold several: c0.conf, c1.conf
  // and so on. The stream is a temporary that is flushed and closed at the end of its statement,
  // so the content is on disk before the path is returned.
  std::string write(const std::string& content) {
    const auto path = dir_ / ("c" + std::to_string(n_++) + ".conf");
    std::ofstream(path) << content;
    return path.string();
  }
  // Stands in for the process's environment, so no test has to change the real one. The lookup
  // owns its variables and may outlive the argument. A name that is not listed gives nullopt,
  // while one listed with "" gives an empty string, which leaves it to ParseFlags to treat the two
  // alike.
  static Environment env(std::vector<std::pair<std::string, std::string>> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
      for (const auto& [k, v] : vars) {
        if (k == name) return v;
      }
      return std::nullopt;
    };
  }

  std::filesystem::path dir_;
  // Number of the next file; the fixture is built anew for each test, so it starts at 0 each time.
  int n_ = 0;
};

TEST_F(FlagsSourcesTest, FlagBeatsEnvironmentBeatsFile) {
  // Names a number, a quoted string, a bare word, a switch and a list, so that each kind of value
  // is read from a file at least once. The string must outlive the cases below, whose arguments
  // are views of it.
  const std::string file = write(
      "# every source names a port\n"
      "port = 1001\n"
      "redis = \"file-host:1\"\n"
      "redis-db = 4\n"
      "log-format = json\n"
      "redis-tls = true\n"
      "trusted-proxy = [\"10.0.0.0/8\", \"192.0.2.1\"]\n");
  struct Case {
    std::vector<std::string_view> Args;
    std::vector<std::pair<std::string, std::string>> Env;
    int Port;
    std::string RedisHost;
    int Db;
    LogFormat Format;
    bool Tls;
  };
  // In the third case all three sources name a port and the flag's 3003 wins; the host is in the
  // environment and the file, so "env-host" wins; the database is in the file alone and stays 4.
  // The last case has no file, so whatever its one variable does not set falls back to the
  // defaults.
  const Case cases[] = {
      {{"--config", file}, {}, 1001, "file-host", 4, LogFormat::kJson, true},
      {{"--config", file}, {{"VELTRA_PORT", "2002"}}, 2002, "file-host", 4, LogFormat::kJson, true},
      {{"--config", file, "--port=3003"},
       {{"VELTRA_PORT", "2002"}, {"VELTRA_REDIS", "env-host:2"}},
       3003,
       "env-host",
       4,
       LogFormat::kJson,
       true},
      // The file named by the environment; an empty variable is unset.
      {{"--redis-db", "5"},
       {{"VELTRA_CONFIG", file}, {"VELTRA_LOG_FORMAT", "text"}, {"VELTRA_PORT", ""}},
       1001,
       "file-host",
       5,
       LogFormat::kText,
       true},
      // A switch from the environment, "false" too.
      {{"--config", file},
       {{"VELTRA_REDIS_TLS", "off"}},
       1001,
       "file-host",
       4,
       LogFormat::kJson,
       false},
      {{}, {{"VELTRA_REDIS_TLS", "1"}}, 8080, "127.0.0.1", 0, LogFormat::kText, true},
  };
  for (const Case& c : cases) {
    // Adds the arguments and variables to any failure in this pass of the loop, as the checks
    // below would not tell which case they belong to.
    SCOPED_TRACE(testing::PrintToString(c.Args) + " " + testing::PrintToString(c.Env));
    auto f = ParseFlags(c.Args, env(c.Env));
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->Port, c.Port);
    EXPECT_EQ(f->RedisHost, c.RedisHost);
    EXPECT_EQ(f->RedisDb, c.Db);
    EXPECT_EQ(f->Format, c.Format);
    EXPECT_EQ(f->RedisTls, c.Tls);
  }
  // A repeated flag from one source replaces the file's list, not adds to it.
  auto f = ParseFlags(std::vector<std::string_view>{"--config", file, "--trusted-proxy", "::1"},
                      env({}));
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->TrustedProxies.size(), 1u);
  // The same file without the flag gives both of its entries, which proves that the single one
  // above came from replacing the list.
  f = ParseFlags(std::vector<std::string_view>{"--config", file}, env({}));
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->TrustedProxies.size(), 2u);
}

// The same bad value is worded by where it came from: "--port" for a flag, "VELTRA_PORT" for a
// variable, "port in" and the path for a file. An operator who uses all three can then tell which
// to edit.
TEST_F(FlagsSourcesTest, ErrorsNameTheSource) {
  const std::string bad = write("port = 0\n");
  const std::string unknown = write("port = 1\nverbose = true\n");
  const std::string password = write("redis-password = \"hunter2\"\n");
  // A config file may not name another: the key is refused as unknown, although --config is a
  // valid flag and VELTRA_CONFIG a valid variable.
  const std::string nested = write("config = \"other.conf\"\n");
  // A list is fine for trusted-proxy, which is repeatable, but not for a setting that holds one
  // value.
  const std::string twoValues = write("port = [1, 2]\n");
  const std::string badSwitch = write("redis-tls = maybe\n");
  // Only the path is built and nothing is written there, so that opening it fails.
  const std::string absent = (dir_ / "absent").string();
  struct Case {
    std::vector<std::string_view> Args;
    std::vector<std::pair<std::string, std::string>> Env;
    std::string Text;
  };
  const Case cases[] = {
      {{"--config", bad}, {}, "invalid port in " + bad + ": 0"},
      {{}, {{"VELTRA_PORT", "x"}}, "invalid VELTRA_PORT: x"},
      {{}, {{"VELTRA_REDIS_TLS", "maybe"}}, "invalid VELTRA_REDIS_TLS: maybe"},
      {{"--config", badSwitch}, {}, "invalid redis-tls in " + badSwitch + ": maybe"},
      {{"--config", unknown}, {}, "unknown key in config file " + unknown + ": verbose"},
      {{"--config", nested}, {}, "unknown key in config file " + nested + ": config"},
      {{"--config", twoValues}, {}, "port in " + twoValues + " takes one value"},
      {{"--config", absent},
       {},
       "cannot read config file " + absent + ": No such file or directory"},
      // The command line is checked before the environment is read.
      {{"--port", "0"}, {{"VELTRA_PORT", "x"}}, "invalid --port: 0"},
  };
  for (const Case& c : cases) {
    auto f = ParseFlags(c.Args, env(c.Env));
    ASSERT_FALSE(f) << c.Text;
    EXPECT_EQ(f.error().Text(), c.Text);
  }
  // Kept out of the table because only the start of the message is fixed here, and because the
  // password itself must not appear in it.
  auto f = ParseFlags(std::vector<std::string_view>{"--config", password}, env({}));
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Text().starts_with("redis-password in " + password + " is not accepted"))
      << f.error().Text();
  EXPECT_EQ(f.error().Text().find("hunter2"), std::string::npos);
}

// Looks for pieces of the help text instead of comparing it whole, so a new flag or another layout
// does not break the test.
TEST(FlagsTest, UsageListsEveryFlagWithItsVariable) {
  const std::string usage = Usage();
  for (const char* flag :
       {"--port N", "--listen ADDR:PORT", "--redis HOST:PORT", "--drain-seconds N",
        "--log-format text|json", "--trusted-proxy CIDR", "--check-config", "--version"}) {
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
  }
  // The variable is the flag's name in capitals, with VELTRA_ in front and underscores for dashes:
  // --log-format gives VELTRA_LOG_FORMAT.
  EXPECT_NE(usage.find("env VELTRA_LOG_FORMAT, default text"), std::string::npos);
  EXPECT_NE(usage.find("env VELTRA_REDIS, default 127.0.0.1:6379"), std::string::npos);
  EXPECT_NE(usage.find("env VELTRA_REDIS_PASSWORD_FILE"), std::string::npos);
}

TEST(FlagsTest, RefusesAPasswordOnTheCommandLine) {
  // Both spellings are tried, since the value reaches the parser in a different way in each: as an
  // argument of its own, or behind the equals sign.
  for (auto args : {std::vector<std::string_view>{"--redis-password", "hunter2"},
                    std::vector<std::string_view>{"--redis-password=hunter2"}}) {
    auto f = Parse(args);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Text().starts_with("--redis-password is not accepted"))
        << f.error().Text();
    // main prints this text to standard error, so a password repeated in it would end up in the
    // service's output.
    EXPECT_EQ(f.error().Text().find("hunter2"), std::string::npos);
  }
}

TEST(FlagsTest, ReadPassword) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("web-redis-flags-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Binary mode writes "\r\n" byte for byte, which the line ending cases below depend on.
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  // Env has the form getenv returns: null when the variable is not set. Want is nullopt where no
  // password is to be used at all.
  struct Case {
    std::optional<std::string> FileContent;
    const char* Env;
    std::optional<std::string> Want;
  };
  // An empty variable counts as no password. Exactly one line ending, "\n" or "\r\n", is taken off
  // the file's content: "two lines\n\n" keeps its first newline, and spaces stay because they may
  // be part of the password.
  const Case cases[] = {
      {std::nullopt, nullptr, std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "from-env", "from-env"},
      {"from-file\n", "from-env", "from-file"},  // the file wins
      {"crlf\r\n", nullptr, "crlf"},
      {"two lines\n\n", nullptr, "two lines\n"},
      {"no newline", nullptr, "no newline"},
      {" spaces kept ", nullptr, " spaces kept "},
  };
  int n = 0;
  for (const Case& c : cases) {
    Flags f;
    // Without content the field stays unset, so ReadPassword looks at the variable alone.
    if (c.FileContent) f.RedisPasswordFile = write("p" + std::to_string(n++), *c.FileContent);
    auto p = ReadPassword(f, c.Env);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, c.Want);
  }

  Flags missing;
  missing.RedisPasswordFile = (dir / "absent").string();
  // A file that was named but can't be read is an error even though the variable holds a password:
  // falling back would hide a wrong path behind another credential.
  auto p = ReadPassword(missing, "from-env");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "cannot read redis password file " + *missing.RedisPasswordFile +
                                  ": No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veltra::examples::web
