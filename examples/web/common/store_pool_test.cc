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
  void Make(size_t threads, size_t queue) {
    pool_ = NewStorePool(threads, queue);
    engine_ = http::Engine::New();
    engine_->Use(http::Recovery());
    http::RouterGroup g = engine_->Group("/", {pool_->Middleware()});
    g.GET("/where", [this](http::Context& c) {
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
  http::Response Get(std::string target) const {
    http::Request r;
    r.target = std::move(target);
    return engine_->Serve(r);
  }
  void TearDown() override {
    if (pool_) pool_->Stop();
  }

  const std::thread::id test_ = std::this_thread::get_id();
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  std::shared_ptr<StorePool> pool_;
  std::shared_ptr<http::Engine> engine_;
};

TEST_F(StorePoolTest, RunsTheRestOfTheChainOnThePool) {
  Make(2, 4);
  const http::Response r = Get("/where");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"pool":"yes"})");
  EXPECT_EQ(Get("/inline").body, R"({"pool":"no"})");  // routes outside the group
  EXPECT_EQ(pool_->InFlight(), 0u);
}

TEST_F(StorePoolTest, BeyondItsBoundAnswers503) {
  Make(1, 1);  // one running, one waiting
  std::vector<std::future<http::Response>> held;
  for (int i = 0; i < 2; ++i)
    held.push_back(std::async(std::launch::async, [this] { return Get("/wait"); }));
  while (pool_->InFlight() < 2) std::this_thread::yield();
  const http::Response busy = Get("/where");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"server busy"})");
  open_.set_value();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(Get("/where").status, 200);  // room again
}

TEST_F(StorePoolTest, AnExceptionOnThePoolAnswers500) {
  Make(1, 1);
  const http::Response r = Get("/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Get("/where").status, 200);
}

TEST_F(StorePoolTest, StoppedPoolAnswers503) {
  Make(1, 1);
  pool_->Stop();
  EXPECT_EQ(Get("/where").status, 503);
  EXPECT_EQ(Get("/inline").status, 200);
}

}  // namespace
}  // namespace veltra::examples::web
