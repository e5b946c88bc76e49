#include "veltra/platform/http/internal/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "veltra/platform/http/engine.h"
#include "veltra/platform/http/testing/loopback_client.h"
#include "veltra/platform/metrics/metrics.h"

namespace veltra::platform::http::internal {
namespace {

using namespace std::chrono_literals;

using Client = http::testing::LoopbackClient;
using http::testing::StatusOf;

std::string Body(const std::string& response) { return http::testing::BodyOf(response); }

// The value of the series `series` (name and labels as written) in the
// registry's text, or -1 when it is not there.
double Sample(const metrics::Registry& registry, const std::string& series) {
  const std::string text = "\n" + registry.Text();
  const std::string at = "\n" + series + " ";
  const size_t pos = text.find(at);
  if (pos == std::string::npos) return -1;
  return std::stod(text.substr(pos + at.size()));
}

// Sample once it equals `want`, or after a few seconds whatever it is then:
// a connection is counted out on its I/O thread after its client saw it end.
double SampleWhen(const metrics::Registry& registry, const std::string& series, double want) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  double v = Sample(registry, series);
  while (v != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    v = Sample(registry, series);
  }
  return v;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { serve(Options()); }
  void TearDown() override { engine_->Stop(); }

  void serve(Options options) {
    if (engine_) engine_->Stop();
    options.Threads = 2;
    options.SweepInterval = 10ms;
    engine_ = Engine::New(options);
    engine_->GET("/check", [](Context& c) { c.Data(200, "text/plain", "ok"); });
    engine_->GET("/echo/:v",
                 [](Context& c) { c.Data(200, "text/plain", std::string(c.Param("v"))); });
    engine_->POST("/login", [](Context& c) { c.JSON(200, {{"user_id", c.PostForm("user_id")}}); });
    engine_->GET("/throw", [](Context&) { throw std::runtime_error("no recovery here"); });
    auto port = engine_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value()) << port.error().Text();
    port_ = *port;
  }

  std::shared_ptr<Engine> engine_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  Client c(port_);
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /check HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string r = c.ReadResponse();
    EXPECT_EQ(StatusOf(r), 200) << r;
    EXPECT_EQ(Body(r), "ok");
    EXPECT_EQ(r.find("Connection: close"), std::string::npos) << r;
  }
}

// The answers of a connection are counted by route pattern and status, the
// requests refused before routing as "unmatched"; the connection is counted
// open while it lives.
TEST_F(ServerTest, CountsAnswersAndOpenConnections) {
  auto registry = std::make_shared<metrics::Registry>();
  serve(Options{.Metrics = registry});
  {
    Client c(port_);
    ASSERT_TRUE(
        c.Send("GET /echo/1 HTTP/1.1\r\n\r\nGET /echo/2 HTTP/1.1\r\n\r\n"
               "GET /missing HTTP/1.1\r\n\r\n"));
    for (int want : {200, 200, 404}) EXPECT_EQ(StatusOf(c.ReadResponse()), want);
    EXPECT_EQ(Sample(*registry, "veltra_http_connections_open"), 1);
    ASSERT_TRUE(c.Send("GET /echo/3 HTTP/1.1\r\nBad Header\r\n\r\n"));
    EXPECT_EQ(StatusOf(c.ReadResponse()), 400);
  }
  EXPECT_EQ(Sample(*registry, R"(veltra_http_requests_total{route="/echo/:v",status="200"})"), 2);
  EXPECT_EQ(Sample(*registry, R"(veltra_http_requests_total{route="unmatched",status="404"})"), 1);
  EXPECT_EQ(Sample(*registry, R"(veltra_http_requests_total{route="unmatched",status="400"})"), 1);
  EXPECT_EQ(Sample(*registry, R"(veltra_http_request_duration_seconds_count{route="/echo/:v"})"),
            2);
  EXPECT_EQ(SampleWhen(*registry, "veltra_http_connections_open", 0), 0);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Client c(port_);
  std::string batch;
  for (int i = 0; i < 50; ++i)
    batch += "GET /echo/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  batch +=
      "POST /login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 12\r\n\r\nuser_id=1000";
  ASSERT_TRUE(c.Send(batch));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Body(c.ReadResponse()), std::to_string(i));
  std::string login = c.ReadResponse();
  EXPECT_EQ(Body(login), R"({"user_id":"1000"})") << login;
  EXPECT_NE(login.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
}

TEST_F(ServerTest, MalformedAndOversizedRequestsAreRefusedThenClosed) {
  struct Case {
    const char* Name;
    std::string Request;
    int Want;
  };
  const Case cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"bad escape in path", "GET /echo/%zz HTTP/1.1\r\n\r\n", 400},
      {"not origin-form", "GET http://x/check HTTP/1.1\r\n\r\n", 400},
      {"bad content length", "POST /login HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"unknown transfer coding", "POST /login HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"header over 8 KiB", "GET /check HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       431},
      {"declared body over 1 MiB", "POST /login HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413},
  };
  for (const Case& tc : cases) {
    Client c(port_);
    ASSERT_TRUE(c.Send(tc.Request)) << tc.Name;
    std::string r = c.ReadResponse();
    EXPECT_EQ(StatusOf(r), tc.Want) << tc.Name << ": " << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << tc.Name;
    EXPECT_TRUE(c.ReadsEof()) << tc.Name;
  }
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIs413) {
  Client c(port_);
  std::string chunk(64 * 1024, 'x');
  std::string req = "POST /login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(c.Send(req));
  char size[16];
  snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  std::string r;
  for (int i = 0; i < 17 && r.empty(); ++i) {
    if (!c.Send(std::string(size) + chunk + "\r\n")) break;
  }
  r = c.ReadResponse();
  EXPECT_EQ(StatusOf(r), 413) << r;
}

TEST_F(ServerTest, ClientCloseAndHttp10) {
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /check HTTP/1.1\r\nConnection: close\r\n\r\n"));
    std::string r = c.ReadResponse();
    EXPECT_EQ(Body(r), "ok");
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(c.ReadsEof());
  }
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /check HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(Body(c.ReadResponse()), "ok");
    EXPECT_TRUE(c.ReadsEof());
  }
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /check HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    std::string r = c.ReadResponse();
    EXPECT_NE(r.find("Connection: keep-alive\r\n"), std::string::npos) << r;
    ASSERT_TRUE(c.Send("GET /check HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_EQ(Body(c.ReadResponse()), "ok");
  }
}

TEST_F(ServerTest, ExceptionWithoutRecoveryDropsOnlyThatConnection) {
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\n\r\n"));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(c.ReadsEof());
  ::testing::internal::GetCapturedStderr();
  Client d(port_);
  ASSERT_TRUE(d.Send("GET /check HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(d.ReadResponse()), "ok");
}

TEST_F(ServerTest, HalfSentAndIdleConnectionsDoNotDelayOthers) {
  // Many stalled clients on every I/O thread: some sent half a request,
  // some nothing at all.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<Client>(port_));
    if (i % 2 == 0) {
      ASSERT_TRUE(stalled.back()->Send("GET /check HTTP/1.1\r\nHost:"));
    }
  }
  for (int i = 0; i < 4; ++i) {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /check HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(Body(c.ReadResponse()), "ok");
  }
}

TEST_F(ServerTest, SlowRequestsAndIdleConnectionsAreCutOff) {
  Options o;
  o.RequestTimeout = 100ms;
  o.IdleTimeout = 150ms;
  serve(o);
  const auto start = std::chrono::steady_clock::now();
  Client half(port_);
  ASSERT_TRUE(half.Send("GET /check HTTP/1.1\r\n"));
  Client idle(port_);
  ASSERT_TRUE(idle.Send("GET /check HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(idle.ReadResponse()), "ok");
  EXPECT_TRUE(half.ReadsEof());
  EXPECT_TRUE(idle.ReadsEof());
  // Cut off by the short timeouts, not by the client's own 5 s guard.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  Client c(port_);
  ASSERT_TRUE(
      c.Send("POST /login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: 9\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim = c.ReadResponse();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("user_id=7"));
  EXPECT_EQ(Body(c.ReadResponse()), R"({"user_id":"7"})");
}

TEST_F(ServerTest, HeadAnswerHasNoBody) {
  engine_->Stop();
  engine_ = Engine::New(Options{.Threads = 1});
  engine_->HEAD("/check", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  auto port = engine_->Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  Client c(*port);
  ASSERT_TRUE(c.Send("HEAD /check HTTP/1.1\r\n\r\nHEAD /nowhere HTTP/1.1\r\n\r\n"));
  std::string a = c.ReadResponse(/*head_request=*/true);
  std::string b = c.ReadResponse(/*head_request=*/true);
  EXPECT_NE(a.find("Content-Length: 2\r\n"), std::string::npos) << a;
  EXPECT_TRUE(a.ends_with("\r\n\r\n")) << a;
  EXPECT_EQ(StatusOf(b), 404) << b;
  EXPECT_NE(b.find("Content-Length: 18\r\n"), std::string::npos) << b;
}

TEST_F(ServerTest, ClientIPIsThePeerAddress) {
  engine_->Stop();
  engine_ = Engine::New(Options{.Threads = 1});
  engine_->GET("/ip", [](Context& c) { c.Data(200, "text/plain", c.ClientIP()); });
  auto port = engine_->Start(":0");  // every interface (dual-stack where available)
  ASSERT_TRUE(port.has_value()) << port.error().Text();
  Client c(*port);
  ASSERT_TRUE(c.Send("GET /ip HTTP/1.1\r\nX-Forwarded-For: 10.9.8.7\r\n\r\n"));
  EXPECT_EQ(Body(c.ReadResponse()), "127.0.0.1");
}

TEST_F(ServerTest, SecondServerCannotShareThePort) {
  auto other = Engine::New();
  std::string address = "127.0.0.1:" + std::to_string(port_);
  auto port = other->Start(address);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().Text(), "listen tcp " + address + ": bind: address already in use");
  base::Status st = other->Run(address);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "listen tcp " + address + ": bind: address already in use");
}

TEST_F(ServerTest, BadAddressesFailToListen) {
  auto other = Engine::New();
  for (const char* address : {"8080", "127.0.0.1:http2", "127.0.0.1:70000", "1:2:3"}) {
    auto st = other->Run(address);
    ASSERT_FALSE(st.has_value()) << address;
    EXPECT_TRUE(st.error().Text().starts_with(std::string("listen tcp ") + address + ": "))
        << st.error().Text();
  }
}

TEST_F(ServerTest, RunReturnsServerClosedAfterStop) {
  auto other = Engine::New(Options{.Threads = 1});
  std::atomic<bool> done{false};
  std::string text;
  std::thread runner([&] {
    base::Status st = other->Run("127.0.0.1:0");
    text = st.error().Text();
    done = true;
  });
  // Stop until the runner has noticed (Stop only reaches servers already listening).
  while (!done) {
    other->Stop();
    std::this_thread::yield();
  }
  runner.join();
  EXPECT_EQ(text, "http: server closed");
}

TEST(ServerThreadsTest, DefaultThreadsFollowTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(Server::DefaultThreads(), CPU_COUNT(&set));
  EXPECT_EQ(Engine::DefaultThreads(), Server::DefaultThreads());
}

TEST_F(ServerTest, ManyClientsInParallel) {
  constexpr int kClients = 16, kRequests = 50;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Client c(port_);
      for (int j = 0; j < kRequests; ++j) {
        std::string v = std::to_string(i * 1000 + j);
        if (!c.Send("GET /echo/" + v + " HTTP/1.1\r\n\r\n")) return;
        if (Body(c.ReadResponse()) == v) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
}

// Beyond MaxConnections a new connection is served and the longest-idle one
// is closed to make room; with none idle, the new one is closed.
TEST_F(ServerTest, ConnectionsBeyondTheLimitShedTheLongestIdle) {
  std::shared_ptr<metrics::Registry> registry;
  auto start = [&] {
    engine_->Stop();
    registry = std::make_shared<metrics::Registry>();
    engine_ = Engine::New(Options{.Threads = 1, .MaxConnections = 4, .Metrics = registry});
    engine_->GET("/check", [](Context& c) { c.Data(200, "text/plain", "ok"); });
    engine_->POST("/login", [](Context& c) { c.Data(200, "text/plain", std::string(c.Body())); });
    auto port = engine_->Start("127.0.0.1:0");
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
  };
  uint16_t port = start();
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(kept.back()->Send("GET /check HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(Body(kept.back()->ReadResponse()), "ok");
  }
  std::vector<std::unique_ptr<Client>> fresh;
  for (int i = 0; i < 3; ++i) {
    fresh.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(fresh.back()->Send("GET /check HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(Body(fresh.back()->ReadResponse()), "ok");
    EXPECT_TRUE(kept[static_cast<size_t>(i)]->ReadsEof()) << "connection " << i;
  }
  ASSERT_TRUE(kept[3]->Send("GET /check HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(kept[3]->ReadResponse()), "ok");
  EXPECT_EQ(Sample(*registry, "veltra_http_connections_shed_total"), 3);
  EXPECT_EQ(SampleWhen(*registry, "veltra_http_connections_open", 4), 4);

  // Every connection busy with a request (its header taken, as the interim
  // answer shows): nothing to shed.
  port = start();
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(busy.back()->Send(
        "POST /login HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_EQ(StatusOf(busy.back()->ReadResponse()), 100);
  }
  Client refused(port);
  EXPECT_TRUE(refused.ReadsEof());
  EXPECT_EQ(Sample(*registry, "veltra_http_connections_shed_total"), 1);
  ASSERT_TRUE(busy[0]->Send("ok"));
  EXPECT_EQ(Body(busy[0]->ReadResponse()), "ok");
}

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Out of descriptors with the connection limit out of the way: the
// longest-idle connection is closed, a new client is served or closed at
// once, and a later client is served.
TEST(ServerDescriptorTest, OutOfDescriptorsShedsTheLongestIdle) {
  auto engine =
      Engine::New(Options{.SweepInterval = 10ms, .Threads = 1, .MaxConnections = size_t{1} << 30});
  engine->GET("/check", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  auto port = engine->Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  // Serving has begun (its threads and descriptors are in place); the
  // connection stays, so that nothing closes behind the count below.
  std::vector<std::unique_ptr<Client>> idle;
  idle.push_back(std::make_unique<Client>(*port));
  ASSERT_TRUE(idle.back()->Send("GET /check HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(Body(idle.back()->ReadResponse()), "ok");
  // One connection served and ended all the way (its descriptor closed last,
  // after its protocol state) while descriptors are plentiful. UBSan checks
  // a dynamic type it has not seen yet through a pipe of its own, and
  // without a free descriptor it reports a valid object as having an invalid
  // vptr: the destructions under the shortage below must find it checked.
  const size_t before = OpenDescriptors();
  {
    Client ended(*port);
    ASSERT_TRUE(ended.Send("GET /check HTTP/1.1\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(Body(ended.ReadResponse()), "ok");
    ASSERT_TRUE(ended.ReadsEof());
  }
  for (int i = 0; i < 5000 && OpenDescriptors() > before; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(OpenDescriptors(), before);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = OpenDescriptors() + 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every free descriptor held here, and given up one by one: for a client
  // socket and, while there are two, for the server's end.
  std::vector<int> held;
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  auto give = [&](size_t n) {
    for (; n > 0 && !held.empty(); --n) {
      ::close(held.back());
      held.pop_back();
    }
  };
  // Served or, once in a while, closed at once: the listener may meet the
  // shortage on its own before a descriptor is given up.
  auto servedOrClosed = [](Client& c) {
    if (!c.Send("GET /check HTTP/1.1\r\n\r\n")) return false;
    const std::string r = c.ReadResponse();
    return r.empty() ? c.ReadsEof() : Body(r) == "ok";
  };
  for (int i = 1; i < 4; ++i) {
    give(2);
    idle.push_back(std::make_unique<Client>(*port));
    ASSERT_TRUE(servedOrClosed(*idle.back())) << "connection " << i;
  }
  give(1);  // the client's socket only
  // The listener finds no descriptor: the longest-idle connection makes
  // room, and the new client is served or, when it was already waiting,
  // closed at once (the spare descriptor accepts it) - never left waiting.
  Client crowded(*port);
  ASSERT_TRUE(crowded.Connected());
  EXPECT_TRUE(servedOrClosed(crowded));
  EXPECT_TRUE(idle[0]->ReadsEof());
  idle.erase(idle.begin());
  give(1);
  Client later(*port);
  ASSERT_TRUE(later.Send("GET /check HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(later.ReadResponse()), "ok");
  give(held.size());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  idle.clear();
  engine->Stop();
}

}  // namespace
}  // namespace veltra::platform::http::internal
