// Hostile clients against the real web-simple binary on port 8080, each
// measuring the bound the service promises rather than timing: unparsed
// chunk lines and trailers, answers piling up for clients that do not read,
// buffers a large request leaves behind, and idle connections under a low
// descriptor limit. Each test starts its own service and ends with a
// correct login and check.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "veltra/tests/e2e/harness.h"
#include "veltra/tests/e2e/service_test.h"

namespace veltra::hardening {
namespace {

using e2e::Connection;
using e2e::kPort;
using e2e::Process;
using e2e::Response;
using e2e::TokenOf;

constexpr size_t kOutputLimit = 64 * 1024;  // the engine's default
constexpr int kIdleConnections = 1500;

// Under AddressSanitizer the allocator keeps freed memory in quarantine,
// resident, and ThreadSanitizer adds shadow memory: the service's resident
// set says nothing about what it holds, so those measurements are skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// ThreadSanitizer slows the service so much that clients reading hundreds of
// large answers one after another outlast the write timeout of the others.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
#else
constexpr bool kThreadSanitized = false;
#endif
constexpr const char* kResidentSkipped =
    "resident-memory bound not measured under a sanitizer (its allocator keeps freed memory "
    "resident); the requests above were still checked";

// The resident set of `pid`, in bytes.
size_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

int Cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

class Bounds : public e2e::ServiceTest {
 protected:
  // Each test starts its own service.
  static void SetUpTestSuite() {
    // Room for the idle connections on this side.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    const rlim_t want = kIdleConnections + 512;
    if (rl.rlim_cur < want && rl.rlim_max >= want) {
      rl.rlim_cur = want;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  static void TearDownTestSuite() {}
  void SetUp() override {}
  void TearDown() override {
    if (service_ == nullptr) return;
    EXPECT_TRUE(service_->Running()) << service_->Stderr();
    const std::string token = loginEncoded("still-serving");
    ASSERT_FALSE(token.empty());
    const Response r = check(token);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, R"({"login_id":"still-serving","message":"已登录"})");
    delete service_;
    service_ = nullptr;
  }

  // Starts web-simple. Large allocations are pinned to mmap, so that what
  // the service frees leaves its resident set at once and what stays
  // resident is what it holds.
  void start(std::optional<unsigned long> nofileLimit = std::nullopt) {
    service_ = new Process(
        WEB_SIMPLE_BINARY, {},
        std::vector<std::string>{
            "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072"},
        Process::Stdout::kDevNull, nofileLimit);
    ASSERT_TRUE(service_->WaitListening(kPort, 30'000)) << service_->Stderr();
  }

  pid_t pid() const { return service_->Pid(); }
};

TEST_F(Bounds, LongChunkLinesAndTrailersAreRefused) {
  start();
  const std::string head =
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* Name;
    std::string Request;
    int Status;
  };
  const Case cases[] = {
      {"9 KiB chunk extension", head + "9;ext=" + std::string(9 * 1024, 'e') + "\r\nuser_id=x\r\n",
       400},
      {"9 KiB trailer",
       head + "9\r\nuser_id=x\r\n0\r\nX-Trailer: " + std::string(9 * 1024, 't') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Connection conn(kPort);
    ASSERT_TRUE(conn.Ok());
    conn.Send(c.Request);
    const std::optional<Response> r = conn.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, c.Status) << r->Body;
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.PeerClosed());
  }
  // An endless extension on a few connections holds no more than the bound
  // (it used to be buffered whole).
  const size_t before = ResidentBytes(pid());
  std::vector<std::unique_ptr<Connection>> endless;
  for (int i = 0; i < 4; ++i) {
    endless.push_back(std::make_unique<Connection>(kPort));
    ASSERT_TRUE(endless.back()->Send(head + "9;"));
    const std::string more(64 * 1024, 'e');
    for (int k = 0; k < 64 && endless.back()->Send(more); ++k) {
    }
  }
  EXPECT_LT(ResidentBytes(pid()), before + 8 * 1024 * 1024);
  for (auto& c : endless) EXPECT_EQ(c->Read().value_or(Response{}).Status, 400);
}

TEST_F(Bounds, ClientsThatDoNotReadHoldBoundedOutput) {
  if (kThreadSanitized) GTEST_SKIP() << "too slow under ThreadSanitizer for the write timeout";
  start();
  constexpr int kClients = 8, kRequests = 100;
  // Answers echo it: 100 of them outgrow what the kernel buffers for a
  // client that does not read, so the service is left holding them.
  const std::string id(128 * 1024, 'u');
  const std::string token = login(id);
  ASSERT_FALSE(token.empty());
  const std::string request = "GET /api/user HTTP/1.1\r\nHost: x\r\ntoken: " + token + "\r\n\r\n";
  const size_t answer = get("/api/user", {{"token", token}}).Body.size() + 200;
  ASSERT_GT(answer, id.size());

  // Once with reading, so that every I/O thread has held such answers.
  for (int i = 0; i < 2 * Cpus(); ++i) {
    Connection c(kPort);
    ASSERT_TRUE(c.Send(request + request + request + request));
    for (int k = 0; k < 4; ++k) ASSERT_EQ(c.Read().value_or(Response{}).Status, 200);
  }
  const size_t before = ResidentBytes(pid());
  std::vector<std::unique_ptr<Connection>> clients;
  std::string batch;
  for (int k = 0; k < kRequests; ++k) batch += request;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Connection>(kPort));
    ASSERT_TRUE(clients.back()->Send(batch));  // fits the socket buffers; nothing read
  }
  // The service has taken what it will take: sample for a while, keep the most.
  size_t most = 0;
  for (int k = 0; k < 10; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    most = std::max(most, ResidentBytes(pid()));
  }
  const size_t bound = kClients * (kOutputLimit + answer);
  const size_t margin = 4 * 1024 * 1024;  // allocator and thread noise
  std::printf("[ measured ] %d clients not reading: +%zu KiB resident (bound %zu KiB)\n", kClients,
              (most > before ? most - before : 0) / 1024, bound / 1024);
  if (!kSanitized) {
    EXPECT_LT(most, before + bound + margin)
        << "grew by " << (most - before) / 1024 << " KiB; bound " << bound / 1024 << " KiB";
  }
  // Others are served meanwhile, and each stalled client gets all its
  // answers once it reads.
  EXPECT_EQ(check(token).Status, 200);
  for (auto& c : clients) {
    for (int k = 0; k < kRequests; ++k) {
      const std::optional<Response> r = c->Read();
      ASSERT_TRUE(r.has_value()) << "answer " << k;
      ASSERT_EQ(r->Status, 200);
      ASSERT_EQ(r->Body.size(), answer - 200);
    }
  }
  if (kSanitized) GTEST_SKIP() << kResidentSkipped;
}

TEST_F(Bounds, KeptConnectionGivesBackWhatALargeFormGrew) {
  start();
  std::string form = "user_id=big";
  while (form.size() < 1024 * 1024 - 8) form += "&a";
  const std::string big =
      "POST /login HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form;
  const std::string small =
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 10\r\n\r\nuser_id=ok";
  // Every I/O thread has seen such a request once, on connections since closed.
  for (int i = 0; i < 2 * Cpus(); ++i) {
    Connection c(kPort);
    ASSERT_TRUE(c.Send(big));
    ASSERT_EQ(c.Read().value_or(Response{}).Status, 200);
  }
  constexpr int kKept = 8;
  std::vector<std::unique_ptr<Connection>> kept;
  for (int i = 0; i < kKept; ++i) {
    kept.push_back(std::make_unique<Connection>(kPort));
    ASSERT_TRUE(kept.back()->Send(small));
    ASSERT_EQ(kept.back()->Read().value_or(Response{}).Status, 200);
  }
  const size_t before = ResidentBytes(pid());
  for (auto& c : kept) {
    ASSERT_TRUE(c->Send(big));
    const std::optional<Response> r = c->Read();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->Status, 200);
    EXPECT_FALSE(TokenOf(r->Body).empty());
  }
  const size_t after = ResidentBytes(pid());
  const size_t held = after > before ? (after - before) / kKept : 0;
  std::printf("[ measured ] after a 1 MiB form, each kept connection holds %zu KiB\n", held / 1024);
  if (!kSanitized) {
    EXPECT_LT(held, 100 * 1024) << "each kept connection holds " << held / 1024 << " KiB";
  }
  for (auto& c : kept) {  // still usable
    ASSERT_TRUE(c->Send(small));
    EXPECT_EQ(c->Read().value_or(Response{}).Status, 200);
  }
  if (kSanitized) GTEST_SKIP() << kResidentSkipped;
}

TEST_F(Bounds, IdleConnectionsUnderALowDescriptorLimitDoNotLockOutANewClient) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < kIdleConnections + 64) {
    GTEST_SKIP() << "this test's own descriptor limit " << rl.rlim_cur << " is too low";
  }
  start(1024);
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    idle.push_back(std::make_unique<Connection>(kPort));
    ASSERT_TRUE(idle.back()->Ok()) << "connection " << i;
  }
  // A new client logs in and checks, on fresh connections.
  const std::string token = login("newcomer");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(check(token).Status, 200);
  const size_t open = OpenDescriptors(pid());
  std::printf("[ measured ] %d idle connections, descriptor limit 1024: %zu descriptors open\n",
              kIdleConnections, open);
  EXPECT_LE(open, 1024u);
  // The newest idle connection was kept (the longest-idle ones were shed).
  ASSERT_TRUE(idle.back()->Send("GET /check HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::optional<Response> r = idle.back()->Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Body, R"({"error":"token is required"})");
  EXPECT_TRUE(idle.front()->PeerClosed());
}

}  // namespace
}  // namespace veltra::hardening
