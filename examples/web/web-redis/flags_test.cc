/*
 * Checks how ParseFlags turns argument lists into Flags and how ReadPassword chooses and trims a
 * password. Command lines go through the Parse helper straight into the parser, so no process is
 * started. Failing cases compare the whole error text, or its start and what it must not contain,
 * which makes the wording part of the contract. The password test works on real files in a
 * directory of its own and removes it at the end.
 */
#include "veltra/examples/web/web-redis/flags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace veltra::examples::web {
namespace {

// The vector parameter lets a test pass a braced list and keeps the views alive during the call;
// the tests build them from string literals.
base::Result<Flags> Parse(std::vector<std::string_view> args) { return ParseFlags(args); }

TEST(FlagsTest, Defaults) {
  auto f = Parse({});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Port, 8080);
  EXPECT_EQ(f->RedisHost, "127.0.0.1");
  EXPECT_EQ(f->RedisPort, 6379);
  EXPECT_FALSE(f->RedisPasswordFile);
  EXPECT_EQ(f->RedisDb, 0);
  EXPECT_FALSE(f->RedisUser);
  EXPECT_FALSE(f->RedisTls);
  EXPECT_EQ(f->RedisCa, "");
  EXPECT_EQ(f->RedisCert, "");
  EXPECT_EQ(f->RedisKey, "");
  EXPECT_FALSE(f->Help);
}

TEST(FlagsTest, TlsAndUser) {
  // Mixes both spellings, next argument and "=", in one command line, so a flag that consumes one
  // argument too many or too few shifts the ones after it and fails here.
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
  auto f = Parse({"--port", "9000", "--redis=cache.internal:6380", "--redis-db", "3",
                  "--redis-password-file=/run/secrets/redis"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Port, 9000);
  EXPECT_EQ(f->RedisHost, "cache.internal");
  EXPECT_EQ(f->RedisPort, 6380);
  EXPECT_EQ(f->RedisDb, 3);
  EXPECT_EQ(f->RedisPasswordFile, "/run/secrets/redis");

  // The brackets only set an IPv6 address apart from its port: "[::1]:7000" gives host "::1" and
  // port 7000.
  f = Parse({"--redis", "[::1]:7000", "--help"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->RedisHost, "::1");
  EXPECT_EQ(f->RedisPort, 7000);
  EXPECT_TRUE(f->Help);
  EXPECT_TRUE(f->RedisCluster.empty());

  // Unlike RedisHost, a seed keeps its text whole, brackets and port included.
  f = Parse({"--redis-cluster", "10.0.0.1:7000,node-b:7001,[::1]:7002"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->RedisCluster,
            (std::vector<std::string>{"10.0.0.1:7000", "node-b:7001", "[::1]:7002"}));
  // Unset is distinct from 0: main leaves the store's default alone when unset and turns the wait
  // off at 0.
  EXPECT_FALSE(f->RedisReplicaWait);

  f = Parse({"--redis-cluster=a:1", "--redis-replica-wait", "0"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->RedisReplicaWait, 0);
  // 0 and 999 are the two ends of the accepted range. Here the wait comes before --redis-cluster,
  // so the check that one needs the other must not depend on their order.
  f = Parse({"--redis-replica-wait=999", "--redis-cluster=a:1"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->RedisReplicaWait, 999);
}

TEST(FlagsTest, Errors) {
  // Port values lie just outside the range 1 to 65535. A bad node in a cluster list reports the
  // whole list, as "a:1,,b:2" does for its empty middle entry. A flag at the end of the line has a
  // missing value, while an empty one after "=" is invalid.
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
    ASSERT_FALSE(f) << text;
    EXPECT_EQ(f.error().Text(), text);
  }
}

TEST(FlagsTest, RefusesAPasswordOnTheCommandLine) {
  // Both spellings matter: with "=" the password is part of the argument itself, so a message that
  // repeats the argument, as the one for an unknown flag does, would print it.
  for (auto args : {std::vector<std::string_view>{"--redis-password", "hunter2"},
                    std::vector<std::string_view>{"--redis-password=hunter2"}}) {
    auto f = Parse(args);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Text().starts_with("--redis-password is not accepted"))
        << f.error().Text();
    EXPECT_EQ(f.error().Text().find("hunter2"), std::string::npos);
  }
}

TEST(FlagsTest, ReadPassword) {
  // The process ID keeps test processes running at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("web-redis-flags-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Binary mode writes line breaks byte for byte, which the "\r\n" case relies on.
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  struct Case {
    // No value means that no file is named; a null Env stands for an unset variable, as getenv
    // reports it.
    std::optional<std::string> FileContent;
    const char* Env;
    std::optional<std::string> Want;
  };
  // Just one final line break is removed: "two lines\n\n" keeps its first "\n", and "\r\n" goes as
  // a pair. Spaces stay, since they can belong to the password.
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
    if (c.FileContent) f.RedisPasswordFile = write("p" + std::to_string(n++), *c.FileContent);
    auto p = ReadPassword(f, c.Env);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, c.Want);
  }

  Flags missing;
  missing.RedisPasswordFile = (dir / "absent").string();
  // A named file that cannot be read is an error even with a password in the environment; there is
  // no fallback that would hide a mistyped path.
  auto p = ReadPassword(missing, "from-env");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "cannot read redis password file " + *missing.RedisPasswordFile +
                                  ": No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veltra::examples::web
