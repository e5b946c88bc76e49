/*
 * Checks StorePool through a real engine whose Serve is called directly on the test's thread, and
 * AdmissionLimit by itself. Handlers report whether they run on a thread other than the test's,
 * which shows where the pool sent the chain. A shared gate holds requests inside the pool, so that
 * the bound is reached without relying on timing.
 */
#include "veltra/examples/web/common/store_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "veltra/platform/http/context.h"
#include "veltra/platform/http/engine.h"
#include "veltra/platform/http/middleware.h"

namespace veltra::examples::web {
namespace {

namespace http = platform::http;

class StorePoolTest : public testing::Test {
 protected:
  void make(size_t threads, size_t queue) {
    pool_ = NewStorePool(threads, queue);
    engine_ = http::Engine::New();
    engine_->Use(http::Recovery());
    http::RouterGroup g = engine_->Group("/", {pool_->Middleware()});
    g.GET("/where", [this](http::Context& c) {
      // "yes" means only that the handler left the test's thread, so these routes must be
      // requested from that thread.
      c.JSON(200, {{"pool", std::this_thread::get_id() != test_ ? "yes" : "no"}});
    });
    g.GET("/wait", [this](http::Context& c) {
      gate_.wait();
      c.JSON(200, {{"waited", "yes"}});
    });
    g.GET("/throw", [](http::Context&) { throw std::runtime_error("boom"); });
    engine_->GET("/inline", [this](http::Context& c) {
      c.JSON(200, {{"pool", std::this_thread::get_id() != test_ ? "yes" : "no"}});
    });
  }
  http::Response get(std::string target) const {
    http::Request r;
    r.Target = std::move(target);
    return engine_->Serve(r);
  }
  void TearDown() override {
    if (pool_) pool_->Stop();
  }

  const std::thread::id test_ = std::this_thread::get_id();
  std::promise<void> open_;
  // Declared after open_, whose future it takes. It is shared because several /wait handlers wait
  // on it.
  std::shared_future<void> gate_ = open_.get_future().share();
  std::shared_ptr<StorePool> pool_;
  std::shared_ptr<http::Engine> engine_;
};

TEST_F(StorePoolTest, RunsTheRestOfTheChainOnThePool) {
  make(2, 4);
  const http::Response r = get("/where");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, R"({"pool":"yes"})");
  EXPECT_EQ(get("/inline").Body, R"({"pool":"no"})");  // routes outside the group
  // Holds as soon as the answer is back, because the pool counts a request out before completing
  // it.
  EXPECT_EQ(pool_->InFlight(), 0u);
}

TEST_F(StorePoolTest, BeyondItsBoundAnswers503) {
  make(1, 1);  // one running, one waiting
  std::vector<std::future<http::Response>> held;
  for (int i = 0; i < 2; ++i)
    held.push_back(std::async(std::launch::async, [this] { return get("/wait"); }));
  while (pool_->InFlight() < 2) std::this_thread::yield();
  // Both places are counted by now, so this request is refused without needing the one pool
  // thread, which is blocked.
  const http::Response busy = get("/where");
  EXPECT_EQ(busy.Status, 503);
  EXPECT_EQ(busy.Body, R"({"error":"server busy"})");
  // Must come before the futures are read: the held requests cannot finish while the gate is shut.
  open_.set_value();
  for (auto& f : held) EXPECT_EQ(f.get().Status, 200);
  EXPECT_EQ(get("/where").Status, 200);  // room again
}

TEST_F(StorePoolTest, AnExceptionOnThePoolAnswers500) {
  make(1, 1);
  const http::Response r = get("/throw");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "");
  // The pool's only thread has to survive the exception to answer this.
  EXPECT_EQ(get("/where").Status, 200);
}

TEST_F(StorePoolTest, StoppedPoolAnswers503) {
  make(1, 1);
  // TearDown stops the pool again, which does nothing the second time.
  pool_->Stop();
  EXPECT_EQ(get("/where").Status, 503);
  EXPECT_EQ(get("/inline").Status, 200);
}

TEST(AdmissionLimitTest, RefusesBeyondItsBoundUntilOneLeaves) {
  AdmissionLimit limit(2);
  EXPECT_TRUE(limit.Enter());
  EXPECT_TRUE(limit.Enter());
  EXPECT_FALSE(limit.Enter());  // refused: not counted
  EXPECT_EQ(limit.InFlight(), 2u);
  limit.Leave();
  EXPECT_TRUE(limit.Enter());
  EXPECT_FALSE(limit.Enter());
}

}  // namespace
}  // namespace veltra::examples::web
