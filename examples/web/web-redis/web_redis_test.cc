// web-redis end to end: service processes on free ports sharing one
// redis-server that the test starts, driven over HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/redis/testing/redis_server.h"

namespace veltra::examples::web {
namespace {

using storage::redis::testing::FreePort;
using storage::redis::testing::RandomPassword;
using storage::redis::testing::RedisServer;

// Connects to the loopback address and returns a descriptor that the caller must close, or -1 when
// the connection fails. Http sends requests over it, and Ready uses it as a probe.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status stays 0 when there was no connection or no HTTP/1.1 status line, so it matches no
// expected code.
struct Answer {
  int status = 0;
  std::string body;
};

// One request on its own connection ("Connection: close"; the answer ends
// where the stream does).
Answer Http(int port, std::string_view method, std::string_view target, std::string_view token = {},
            std::string_view form = {}) {
  int fd = Connect(port);
  if (fd < 0) return {};
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!token.empty()) req += "token: " + std::string(token) + "\r\n";
  // A POST states its length even without a form, as in /logout with "Content-Length: 0", so the
  // server knows where the request ends.
  if (method == "POST") {
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n";
  }
  req += "\r\n";
  req += form;
  (void)!::write(fd, req.data(), req.size());
  std::string in;
  char buf[4096];
  // Ends at the end of the stream or at a read error; whatever arrived until then is parsed.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Answer a;
  // "HTTP/1.1 " is 9 characters long, so the code is at positions 9 to 11: "HTTP/1.1 401 ..."
  // gives 401.
  if (in.size() > 12 && in.starts_with("HTTP/1.1 ")) a.status = std::stoi(in.substr(9, 3));
  if (auto end = in.find("\r\n\r\n"); end != std::string::npos) a.body = in.substr(end + 4);
  return a;
}

// "token" from {"message":"登录成功","token":"…"}.
std::string TokenOf(const Answer& a) {
  // Searches the raw text and takes everything up to the next quote, without undoing JSON escapes.
  // A status other than 200 or a body without the key gives an empty string, which callers check
  // for.
  const std::string key = "\"token\":\"";
  auto at = a.body.find(key);
  if (a.status != 200 || at == std::string::npos) return "";
  at += key.size();
  return a.body.substr(at, a.body.find('"', at) - at);
}

// A web-redis process; its standard error goes to a file.
class Service {
 public:
  // Returns right after the fork, without waiting for the service; a test calls Ready or Exited
  // next to learn how the start went.
  Service(std::vector<std::string> args, std::vector<std::string> env = {}) : port_(FreePort()) {
    log_ = (std::filesystem::temp_directory_path() /
            ("web-redis-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".log"))
               .string();
    args.insert(args.begin(), {WEB_REDIS_BINARY, "--port", std::to_string(port_)});
    // The pointers refer to the strings in args, which must not change from here on. Both arrays
    // are finished before the fork, so the child allocates no memory before execve.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is built from scratch, not inherited, so a VELTRA_REDIS_PASSWORD set in the
    // tester's shell cannot change a result.
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin"};
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after prctl. Had it died between fork and
      // prctl, the child would already have another parent and run on, so it compares IDs and
      // leaves.
      if (::getppid() != parent) ::_exit(127);
      int out = ::open("/dev/null", O_WRONLY);
      // Opened by the child just before execve, so messages from start-up on land in the file that
      // Stderr reads. If execve fails, the child exits with 127.
      int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Service() {
    // Once exit_ is set the process has been reaped and its ID may belong to another one, so it
    // must not be signalled. Otherwise waitpid follows the kill to leave no zombie behind.
    if (pid_ > 0 && !exit_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(log_);
  }

  int port() const { return port_; }

  // Waits until the service accepts connections; false when it exits first.
  bool Ready() {
    // 2000 rounds of 5 ms give the service about 10 seconds.
    for (int i = 0; i < 2000; ++i) {
      // A wait of 0 polls once, so a service that fails at start-up ends the loop early instead of
      // using up the time.
      if (Exited(0)) return false;
      if (int fd = Connect(port_); fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The exit status once the process has ended within `wait_ms`.
  std::optional<int> Exited(int wait_ms) {
    for (int i = 0;; ++i) {
      // waitpid reports the end of a process once, so the status is kept for later calls and for
      // the destructor.
      if (exit_) return exit_;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_;
      }
      // Time is counted in rounds of 5 ms: 0 gives up after the first poll, 10'000 at i = 2000.
      if (i * 5 >= wait_ms) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Reads the file anew on each call, so it also shows what a running service has written so far.
  std::string Stderr() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  int port_;
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::string log_;
};

std::string RedisFlag(const RedisServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

TEST(WebRedisTest, TwoInstancesShareOneRedis) {
  auto redis = RedisServer::Start();
  ASSERT_TRUE(redis) << redis.error().text();
  // The first dereference opens the result, the second the server it holds. The two services also
  // use the two spellings of the flag.
  Service a({"--redis", RedisFlag(**redis)});
  Service b({"--redis=" + RedisFlag(**redis)});
  ASSERT_TRUE(a.Ready()) << a.Stderr();
  ASSERT_TRUE(b.Ready()) << b.Stderr();
  EXPECT_NE(a.Stderr().find("服务器启动在端口: " + std::to_string(a.port()) + "\n"),
            std::string::npos)
      << a.Stderr();

  const std::string token = TokenOf(Http(a.port(), "POST", "/login", {}, "user_id=1000"));
  ASSERT_FALSE(token.empty());
  // Asks Redis directly, to show that the token is stored there and not just in the memory of
  // instance a.
  EXPECT_EQ(*(*redis)->Run({"EXISTS", "veltra:token:" + token}), "1");

  Answer check = Http(b.port(), "GET", "/check", token);
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.body, "{\"login_id\":\"1000\",\"message\":\"已登录\"}");
  Answer user = Http(b.port(), "GET", "/api/user", token);
  EXPECT_EQ(user.status, 200);
  EXPECT_EQ(user.body, "{\"name\":\"User 1000\",\"user_id\":\"1000\"}");

  Answer logout = Http(b.port(), "POST", "/logout", token);
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, "{\"message\":\"登出成功\"}");
  // The logout went through b, so a must not go on accepting a token it issued itself.
  Answer after = Http(a.port(), "GET", "/check", token);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, "{\"error\":\"未登录\"}");
  EXPECT_EQ(Http(a.port(), "GET", "/api/user", token).status, 401);

  // A kick-out on one instance ends the token on the other.
  const std::string kicked = TokenOf(Http(a.port(), "POST", "/login", {}, "user_id=2000"));
  // The kick-out is sent with the admin's token. It ends the token of account 2000 alone: the
  // admin's own still passes the last check.
  const std::string admin = TokenOf(Http(a.port(), "POST", "/login", {}, "user_id=admin"));
  ASSERT_FALSE(kicked.empty() || admin.empty());
  Answer kick = Http(b.port(), "POST", "/api/kickout/2000", admin);
  EXPECT_EQ(kick.status, 200);
  EXPECT_EQ(kick.body, "{\"message\":\"踢人成功\"}");
  EXPECT_EQ(Http(a.port(), "GET", "/check", kicked).status, 401);
  EXPECT_EQ(Http(a.port(), "GET", "/check", admin).status, 200);
}

TEST(WebRedisTest, RedisRestartInTheMiddle) {
  auto redis = RedisServer::Start();
  ASSERT_TRUE(redis) << redis.error().text();
  Service s({"--redis", RedisFlag(**redis)});
  ASSERT_TRUE(s.Ready()) << s.Stderr();
  const std::string token = TokenOf(Http(s.port(), "POST", "/login", {}, "user_id=1000"));
  ASSERT_FALSE(token.empty());

  (*redis)->Stop();
  // While Redis is down, a check answers 401 just as for an unknown token, but a login reports the
  // storage failure with 500.
  EXPECT_EQ(Http(s.port(), "GET", "/check", token).status, 401);
  Answer down = Http(s.port(), "POST", "/login", {}, "user_id=1000");
  EXPECT_EQ(down.status, 500);
  EXPECT_TRUE(down.body.starts_with("{\"error\":\"storage unavailable: ")) << down.body;

  ASSERT_TRUE((*redis)->Restart());
  // The restarted server kept nothing, and the service serves again.
  EXPECT_EQ(Http(s.port(), "GET", "/check", token).status, 401);
  const std::string fresh = TokenOf(Http(s.port(), "POST", "/login", {}, "user_id=1000"));
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(Http(s.port(), "GET", "/check", fresh).status, 200);
  // The same process has served throughout, so it reconnected by itself and did not need a
  // restart.
  EXPECT_FALSE(s.Exited(0));
}

TEST(WebRedisTest, PasswordFromFileOrEnvironment) {
  const std::string password = RandomPassword();
  auto redis = RedisServer::Start({.password = password});
  ASSERT_TRUE(redis) << redis.error().text();
  const auto file =
      std::filesystem::temp_directory_path() / ("web-redis-password-" + std::to_string(::getpid()));
  // The final newline is not part of the password; the login works only if it is stripped on the
  // way to Redis.
  std::ofstream(file) << password << "\n";
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string failure;  // empty: serves
  };
  // The two refusals differ: with no password the ping at start-up is rejected, with a wrong one
  // the authentication itself fails.
  const Case cases[] = {
      {{"--redis-password-file", file.string()}, {}, ""},
      {{}, {"VELTRA_REDIS_PASSWORD=" + password}, ""},
      {{}, {}, "服务器启动失败:storage unavailable: ping: NOAUTH"},
      {{},
       {"VELTRA_REDIS_PASSWORD=not-" + password},
       "服务器启动失败:storage unavailable: authentication failed: WRONGPASS"},
      {{"--redis-password-file", file.string() + ".absent"},
       {},
       "服务器启动失败:cannot read redis password file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--redis", RedisFlag(**redis)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Service s(args, c.env);
    if (c.failure.empty()) {
      ASSERT_TRUE(s.Ready()) << s.Stderr();
      EXPECT_FALSE(TokenOf(Http(s.port(), "POST", "/login", {}, "user_id=1")).empty());
    } else {
      // A failed start exits with 1; the wait of up to 10 seconds returns as soon as the process
      // ends.
      EXPECT_EQ(s.Exited(10'000), 1);
      EXPECT_NE(s.Stderr().find(c.failure), std::string::npos) << s.Stderr();
    }
    // Holds for every case, served or failed. The wrong password contains the real one ("not-" and
    // then the password), so a message that repeated it would be caught as well.
    EXPECT_EQ(s.Stderr().find(password), std::string::npos) << s.Stderr();
  }
  std::filesystem::remove(file);
}

TEST(WebRedisTest, UnreachableRedisAtStartUp) {
  // Nothing is started on this port, so the connection is refused at once and no timeout is
  // involved.
  const int port = FreePort();
  Service s({"--redis", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(s.Exited(10'000), 1);
  EXPECT_NE(s.Stderr().find("服务器启动失败:storage unavailable: connect to 127.0.0.1:" +
                            std::to_string(port) + ": connection refused"),
            std::string::npos)
      << s.Stderr();
}

TEST(WebRedisTest, CommandLine) {
  Service help({"--help"});
  // No Redis is running for this test: help and flag errors are handled before the store is
  // opened.
  EXPECT_EQ(help.Exited(10'000), 0);
  Service bad({"--redis-password", "secret-value"});
  // Status 2 marks a bad command line, apart from the 1 of a failed start.
  EXPECT_EQ(bad.Exited(10'000), 2);
  EXPECT_NE(bad.Stderr().find("--redis-password is not accepted"), std::string::npos);
  EXPECT_EQ(bad.Stderr().find("secret-value"), std::string::npos);
}

}  // namespace
}  // namespace veltra::examples::web
