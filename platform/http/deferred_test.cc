// Deferred answers and orderly shutdown over real connections: Completions
// completed from another thread, pipelined requests held behind them, a
// connection that ends meanwhile, the logger's line, Engine::Serve and
// Engine::Shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "veltra/platform/http/engine.h"
#include "veltra/platform/http/middleware.h"
#include "veltra/platform/http/testing/loopback_client.h"
#include "veltra/platform/log/log.h"

namespace veltra::platform::http {
namespace {

using namespace std::chrono_literals;

// One thread that runs queued work in order: the "store" that finishes the
// deferred requests.
class Executor {
 public:
  Executor() : thread_([this] { run(); }) {}
  ~Executor() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Post(std::move_only_function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      work_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return done_ || !work_.empty(); });
      if (work_.empty()) return;
      auto fn = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> work_;
  bool done_ = false;
  std::thread thread_;
};

// Completions parked by the handlers until the test lets them go.
class Parking {
 public:
  void Park(Completion c) {
    std::lock_guard lock(mu_);
    parked_.push_back(std::move(c));
    cv_.notify_all();
  }
  // Waits (a few seconds at most) for a parked Completion and takes it.
  std::optional<Completion> Take() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [this] { return !parked_.empty(); })) return std::nullopt;
    Completion c = std::move(parked_.front());
    parked_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Completion> parked_;
};

// A client whose Read is one whole raw answer.
class Client : public http::testing::LoopbackClient {
 public:
  using LoopbackClient::LoopbackClient;
  std::string Read() { return ReadResponse(); }
};

using http::testing::BodyOf;
using http::testing::StatusOf;

class DeferredTest : public ::testing::Test {
 protected:
  void serve(Options options = {}, std::function<void(Engine&)> more = {}) {
    options.Threads = 2;
    options.SweepInterval = 10ms;
    engine_ = Engine::New(options);
    engine_->Use(Recovery());
    // Answered later, on the executor's thread.
    engine_->GET("/async", [this](Context& c) {
      executor_.Post([done = c.Defer()]() mutable {
        done.GetContext().Data(200, "text/plain",
                               "later " + std::string(done.GetContext().Query("v")));
        std::move(done).Complete();
      });
    });
    // Answered when the test lets it.
    engine_->GET("/parked", [this](Context& c) { parking_.Park(c.Defer()); });
    engine_->GET("/check", [this](Context& c) {
      ++checks_;
      c.Data(200, "text/plain", "ok");
    });
    if (more) more(*engine_);
    auto port = engine_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value()) << port.error().Text();
    port_ = *port;
  }
  void TearDown() override {
    if (engine_) engine_->Stop();
  }

  Executor executor_;
  Parking parking_;
  std::atomic<int> checks_{0};
  std::shared_ptr<Engine> engine_;
  uint16_t port_ = 0;
};

TEST_F(DeferredTest, CompletedFromAnotherThread) {
  serve();
  Client c(port_);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.Send("GET /async?v=" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
    const std::string r = c.Read();
    EXPECT_EQ(StatusOf(r), 200) << r;
    EXPECT_EQ(BodyOf(r), "later " + std::to_string(i));
  }
}

TEST_F(DeferredTest, PipelinedRequestsWaitBehindADeferredOne) {
  serve();
  Client c(port_);
  ASSERT_TRUE(
      c.Send("GET /parked HTTP/1.1\r\n\r\nGET /check HTTP/1.1\r\n\r\n"
             "GET /async?v=x HTTP/1.1\r\n\r\n"));
  std::optional<Completion> done = parking_.Take();
  ASSERT_TRUE(done.has_value());
  // The /check behind it has arrived with it, but is not handled yet.
  EXPECT_EQ(checks_.load(), 0);
  done->GetContext().JSON(202, {{"parked", "yes"}});
  std::move(*done).Complete();
  const std::string first = c.Read();
  EXPECT_EQ(StatusOf(first), 202) << first;
  EXPECT_EQ(BodyOf(first), R"({"parked":"yes"})");
  EXPECT_EQ(BodyOf(c.Read()), "ok");
  EXPECT_EQ(BodyOf(c.Read()), "later x");
  EXPECT_EQ(checks_.load(), 1);
}

// The rest of the chain runs on the holder's thread, from a middleware that
// deferred.
TEST_F(DeferredTest, HolderRunsTheRestOfTheChain) {
  serve({}, [this](Engine& e) {
    RouterGroup g = e.Group("/g");
    g.Use([this](Context& c) {
      executor_.Post([done = c.Defer()]() mutable {
        done.GetContext().Set("user", std::string("u1"));
        done.GetContext().Next();
        std::move(done).Complete();
      });
    });
    g.GET("/who", [](Context& c) {
      c.Data(200, "text/plain", std::any_cast<std::string>(*c.Get("user")));
    });
  });
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /g/who HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(BodyOf(c.Read()), "u1");
}

TEST_F(DeferredTest, DestroyedWithoutCompleteAnswers500) {
  serve();
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /parked HTTP/1.1\r\n\r\n"));
  std::optional<Completion> done = parking_.Take();
  ASSERT_TRUE(done.has_value());
  done->GetContext().Data(200, "text/plain", "never sent");
  executor_.Post([d = std::move(*done)] {});  // dropped on another thread
  const std::string r = c.Read();
  EXPECT_EQ(StatusOf(r), 500) << r;
  EXPECT_EQ(BodyOf(r), "");
  ASSERT_TRUE(c.Send("GET /check HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(BodyOf(c.Read()), "ok");
}

TEST_F(DeferredTest, ConnectionClosedWhileDeferred) {
  Options o;
  o.RequestTimeout = 100ms;  // also the time a deferred answer has
  serve(o);
  std::optional<Completion> done;
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /parked?v=gone HTTP/1.1\r\nX-Who: me\r\n\r\n"));
    done = parking_.Take();
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(c.ReadsEof());  // closed by the server meanwhile
  }
  // The Context still holds the request, and the answer goes nowhere.
  Context& ctx = done->GetContext();
  EXPECT_EQ(ctx.Query("v"), "gone");
  EXPECT_EQ(ctx.Header("X-Who"), "me");
  ctx.JSON(200, {{"late", "yes"}});
  std::move(*done).Complete();
  Client d(port_);
  ASSERT_TRUE(d.Send("GET /check HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(BodyOf(d.Read()), "ok");
}

// Completions outliving their server: released safely after Stop.
TEST_F(DeferredTest, CompletedAfterTheServerStopped) {
  serve();
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /parked HTTP/1.1\r\n\r\n"));
  std::optional<Completion> done = parking_.Take();
  ASSERT_TRUE(done.has_value());
  engine_->Stop();
  engine_.reset();
  done->GetContext().Data(200, "text/plain", "late");
  std::move(*done).Complete();
}

TEST_F(DeferredTest, LoggerWritesTheFinalStatusWhenTheAnswerIsSent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Options o;
  o.Threads = 1;
  engine_ = Engine::New(o);
  engine_->Use(Logger(fds[1]));
  engine_->GET("/parked", [this](Context& c) {
    c.Status(200);
    parking_.Park(c.Defer());
  });
  auto port = engine_->Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  Client c(*port);
  ASSERT_TRUE(c.Send("GET /parked HTTP/1.1\r\n\r\n"));
  std::optional<Completion> done = parking_.Take();
  ASSERT_TRUE(done.has_value());
  done->GetContext().Data(418, "text/plain", "teapot");
  std::move(*done).Complete();
  EXPECT_EQ(StatusOf(c.Read()), 418);
  engine_->Stop();  // hands the I/O thread's batched lines to the log
  ASSERT_TRUE(platform::log::Flush());
  ::close(fds[1]);
  std::string lines;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    lines.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_NE(lines.find("| 418 |"), std::string::npos) << lines;
  EXPECT_NE(lines.find("GET \"/parked\""), std::string::npos) << lines;
  EXPECT_EQ(lines.find("| 200 |"), std::string::npos) << lines;
}

TEST_F(DeferredTest, ServeWaitsForTheCompletion) {
  serve();
  Request r;
  r.Target = "/async?v=serve";
  const Response a = engine_->Serve(r);
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "later serve");
  r.Target = "/parked";
  std::thread dropper([this] { (void)parking_.Take(); });  // dropped: 500
  const Response b = engine_->Serve(r);
  dropper.join();
  EXPECT_EQ(b.Status, 500);
}

TEST_F(DeferredTest, ShutdownAnswersTheDeferredRequestAndReturns) {
  serve();
  // An idle connection on each of the two I/O threads (connections are
  // dealt out in turn): once both are closed, the deferred one's thread
  // has begun draining too, whichever it is.
  Client idle(port_);
  ASSERT_TRUE(idle.Send("GET /check HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(BodyOf(idle.Read()), "ok");
  Client idleToo(port_);
  ASSERT_TRUE(idleToo.Send("GET /check HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(BodyOf(idleToo.Read()), "ok");
  Client busy(port_);
  ASSERT_TRUE(busy.Send("GET /parked HTTP/1.1\r\n\r\n"));
  std::optional<Completion> done = parking_.Take();
  ASSERT_TRUE(done.has_value());

  std::atomic<bool> returned{false};
  std::thread shutdown([&] {
    engine_->Shutdown(10s);
    returned = true;
  });
  // The idle connection is closed at once; the deferred one waits.
  EXPECT_TRUE(idle.ReadsEof());
  EXPECT_TRUE(idleToo.ReadsEof());
  EXPECT_FALSE(returned.load());
  done->GetContext().Data(200, "text/plain", "last");
  std::move(*done).Complete();
  const std::string r = busy.Read();
  EXPECT_EQ(BodyOf(r), "last");
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
  shutdown.join();
  EXPECT_TRUE(returned.load());
  // No new connection is served.
  Client late(port_);
  EXPECT_TRUE(!late.Connected() || late.ReadsEof());
}

TEST_F(DeferredTest, ShutdownGraceEndsWhatDoesNotFinish) {
  serve();
  auto engine = Engine::New(Options{.Threads = 1});
  engine->GET("/parked", [this](Context& c) { parking_.Park(c.Defer()); });
  std::string text;
  std::thread runner([&] { text = engine->Run("127.0.0.1:18097").error().Text(); });
  std::optional<Completion> done;
  for (int i = 0; i < 500 && !done; ++i) {
    Client c(18097);
    if (c.Connected() && c.Send("GET /parked HTTP/1.1\r\n\r\n")) {
      done = parking_.Take();
      engine->Shutdown(50ms);  // never completed within the grace
      EXPECT_TRUE(c.ReadsEof());
    } else {
      std::this_thread::sleep_for(10ms);  // the runner has not listened yet
    }
  }
  runner.join();
  EXPECT_EQ(text, "http: server closed");
  ASSERT_TRUE(done.has_value());
  std::move(*done).Complete();  // only released
}

}  // namespace
}  // namespace veltra::platform::http
