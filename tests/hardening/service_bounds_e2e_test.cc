// The service's bounds against real binaries: a memory budget that turns
// logins away with 503 while existing tokens keep working, login ids that
// are not UTF-8 refused, a request log that a stalled reader cannot freeze,
// and the descriptor limit raised at start-up. Each test ends with a
// correct login and check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "veltra/storage/redis/testing/redis_server.h"
#include "veltra/tests/e2e/harness.h"
#include "veltra/tests/e2e/service_test.h"

namespace veltra::hardening {
namespace {

using e2e::Process;
using e2e::Response;
using e2e::TokenOf;

constexpr int kTimeoutMs = 30'000;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kMemoryMargin = 8;
constexpr long kSlack = 512L << 20;
#else
constexpr size_t kMemoryMargin = 3;
constexpr long kSlack = 16L << 20;
#endif

// A /proc/<pid>/status field in KiB (VmRSS, say); -1 when absent.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

Response PostForm(int port, const std::string& form) {
  return e2e::Request(port, "POST", "/login",
                      {{"Content-Type", "application/x-www-form-urlencoded"}}, form)
      .value_or(Response{});
}
int CheckStatus(int port, const std::string& token) {
  return e2e::Request(port, "GET", "/check", {{"token", token}}).value_or(Response{}).Status;
}

TEST(BoundsE2E, LoginsBeyondTheBudgetGet503AndMemoryStaysBounded) {
  const int port = storage::redis::testing::FreePort();
  constexpr size_t kBudget = 4 << 20;
  Process s(SMALL_BUDGET_SERVICE_BINARY, {std::to_string(port), std::to_string(kBudget)});
  ASSERT_TRUE(s.WaitListening(port, kTimeoutMs)) << s.Stderr();
  const long before = StatusKiB(s.Pid(), "VmRSS");

  // A 64 KiB login id is the application's to choose: it works.
  const std::string big(64 * 1024, 'b');
  const std::string bigToken = TokenOf(PostForm(port, "user_id=" + big).Body);
  ASSERT_FALSE(bigToken.empty());
  EXPECT_EQ(CheckStatus(port, bigToken), 200);

  // Fill the budget with 200-byte ids on one kept connection.
  e2e::Connection c(port);
  ASSERT_TRUE(c.Ok());
  std::vector<std::string> tokens;
  Response refused;
  for (int i = 0; i < 100'000 && refused.Status == 0; ++i) {
    const std::string form = "user_id=" + std::to_string(i) + std::string(200, 'u');
    ASSERT_TRUE(
        c.Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: "
               "application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\n\r\n" + form));
    const auto r = c.Read();
    ASSERT_TRUE(r.has_value()) << i;
    if (r->Status == 200) {
      tokens.push_back(TokenOf(r->Body));
    } else {
      refused = *r;
    }
  }
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Body, R"({"error":"storage full"})");
  // Each login stores under 2 KiB: the budget took at least a thousand.
  EXPECT_GT(tokens.size(), 1000u);
  const Response again = PostForm(port, "user_id=late");
  EXPECT_EQ(again.Status, 503);

  // Existing tokens still check.
  EXPECT_EQ(CheckStatus(port, tokens.front()), 200);
  EXPECT_EQ(CheckStatus(port, tokens.back()), 200);
  EXPECT_EQ(CheckStatus(port, bigToken), 200);
  const long after = StatusKiB(s.Pid(), "VmRSS");
  ASSERT_GT(before, 0);
  // Generous: the budget, allocator slack and the buffers of the requests
  // (and, under a sanitizer, its shadow memory and quarantine).
  EXPECT_LT((after - before) * 1024L, static_cast<long>(kMemoryMargin * kBudget + kSlack))
      << before << " KiB -> " << after << " KiB";
  std::printf("%zu logins stored in a %zu-byte budget; resident %ld KiB -> %ld KiB\n",
              tokens.size() + 1, kBudget, before, after);

  // Logging tokens out gives room back; a correct login and check.
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(e2e::Request(port, "POST", "/logout", {{"token", tokens[i]}}, "")->Status, 200);
  }
  const std::string fresh = TokenOf(PostForm(port, "user_id=1000").Body);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(CheckStatus(port, fresh), 200);
  EXPECT_TRUE(s.Running()) << s.Stderr();
}

// Logins with login ids of 1 MiB (just under the body limit) until the
// budget turns them away: the service's resident memory grows by the budget
// and a fixed overhead at most, however long the ids.
TEST(BoundsE2E, ResidentMemoryWithLongLoginIDsStaysWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory says nothing under a sanitizer's allocator";
#endif
  const int port = storage::redis::testing::FreePort();
  constexpr size_t kBudget = 48 << 20;
  constexpr long kFixedOverhead = 12L << 20;
  Process s(SMALL_BUDGET_SERVICE_BINARY, {std::to_string(port), std::to_string(kBudget)});
  ASSERT_TRUE(s.WaitListening(port, kTimeoutMs)) << s.Stderr();
  const long before = StatusKiB(s.Pid(), "VmRSS");
  ASSERT_GT(before, 0);
  const std::string prefix = "user_id=";
  int stored = 0;
  Response last;
  for (int i = 0; i < 200; ++i) {
    std::string id((1 << 20) - prefix.size() - 16, 'x');
    id.replace(0, std::to_string(i).size(), std::to_string(i));
    last = PostForm(port, prefix + id);
    if (last.Status != 200) break;
    ++stored;
  }
  EXPECT_EQ(last.Status, 503);
  EXPECT_EQ(last.Body, R"({"error":"storage full"})");
  EXPECT_GT(stored, 3);
  const long after = StatusKiB(s.Pid(), "VmRSS");
  EXPECT_LT((after - before) * 1024L, static_cast<long>(kBudget) + kFixedOverhead)
      << stored << " logins: " << before << " KiB -> " << after << " KiB";
  std::printf("%d logins of 1 MiB ids in a %zu-byte budget; resident %ld KiB -> %ld KiB\n", stored,
              kBudget, before, after);
  // A short login may still fit in what is left; its token checks.
  const std::string token = TokenOf(PostForm(port, "user_id=1000").Body);
  if (!token.empty()) {
    EXPECT_EQ(CheckStatus(port, token), 200);
  }
  EXPECT_TRUE(s.Running()) << s.Stderr();
}

// The web-simple binary on port 8080 with its standard output a pipe and
// the test's soft descriptor limit lowered first (the child inherits it).
class WebSimpleBounds : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_max, 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    service_ = std::make_unique<Process>(WEB_SIMPLE_BINARY, std::vector<std::string>{},
                                         std::nullopt, Process::Stdout::kPipe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0);
    ASSERT_TRUE(service_->WaitListening(e2e::kPort, kTimeoutMs)) << service_->Stderr();
  }
  void TearDown() override { EXPECT_TRUE(service_->Running()) << service_->Stderr(); }

  // Reads the service's standard output until `want` shows (or 30 s pass).
  std::string drainUntil(std::string_view want) {
    const int fd = service_->StdoutFd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buf[65536];
    for (int idle = 0; out.find(want) == std::string::npos && idle < 3000;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        idle = 0;
      } else {
        ++idle;
        poll(nullptr, 0, 10);
      }
    }
    return out;
  }

  void loginAndCheck() {
    const std::string token = TokenOf(PostForm(e2e::kPort, "user_id=1000").Body);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(CheckStatus(e2e::kPort, token), 200);
  }

  rlimit saved_{};
  std::unique_ptr<Process> service_;
};

TEST_F(WebSimpleBounds, LoginIDsThatAreNotUtf8Get400) {
  for (const char* id : {"%FF", "%FE", "a%C0%AFb", "%ED%A0%80"}) {
    const Response r = PostForm(e2e::kPort, std::string("user_id=") + id);
    EXPECT_EQ(r.Status, 400) << id;
    EXPECT_EQ(r.Body, R"({"error":"invalid login id: not valid UTF-8"})") << id;
  }
  // U+FFFD itself is a login id like any other, and comes back as it is.
  const std::string token = TokenOf(PostForm(e2e::kPort, "user_id=%EF%BF%BD").Body);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(e2e::Request(e2e::kPort, "GET", "/check", {{"token", token}})->Body,
            "{\"login_id\":\"\xEF\xBF\xBD\",\"message\":\"已登录\"}");
  loginAndCheck();
}

TEST_F(WebSimpleBounds, SoftDescriptorLimitIsRaisedToTheHardOne) {
  std::ifstream in("/proc/" + std::to_string(service_->Pid()) + "/limits");
  std::string line;
  std::string soft, hard;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(soft, saved_.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved_.rlim_max));
  loginAndCheck();
}

TEST_F(WebSimpleBounds, AStalledLogReaderDoesNotStopTheService) {
  // 5,000 log lines of 2 KiB: far more than the pipe and the log's queue
  // hold, while nobody reads the service's standard output.
  const std::string path = "/" + std::string(2000, 'p');
  e2e::Connection c(e2e::kPort);
  ASSERT_TRUE(c.Ok());
  int answered = 0;
  for (int i = 0; i < 5000; ++i) {
    if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) break;
    const auto r = c.Read();
    if (!r) break;
    if (r->Status == 404) ++answered;
  }
  EXPECT_EQ(answered, 5000);
  loginAndCheck();

  // Once the pipe is drained, the writer tells how many lines it dropped.
  const std::string out = drainUntil(" log lines dropped\n");
  const size_t at = out.find(" [log] ");
  ASSERT_NE(at, std::string::npos) << out.size() << " bytes read";
  const long dropped = std::stol(out.substr(at + 7));
  EXPECT_GT(dropped, 0);
  EXPECT_LT(dropped, 5000);
  loginAndCheck();
}

}  // namespace
}  // namespace veltra::hardening
