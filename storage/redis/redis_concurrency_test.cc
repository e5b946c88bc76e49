// The Redis store under many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "veltra/storage/redis/redis.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis {
namespace {

using namespace std::chrono_literals;

class RedisConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::RedisServer::Start();
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }

  std::shared_ptr<core::adapter::Storage> Open(size_t pool_size) {
    Options o;
    o.port = server_->port();
    o.Connections = pool_size;
    auto s = NewStorage(o);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }

  std::unique_ptr<testing::RedisServer> server_;
};

// A writer that checks and then sets could write a key back after a
// concurrent Delete; SET ... XX cannot.
TEST_F(RedisConcurrencyTest, SetIfExistsNeverRevivesADeletedKey) {
  constexpr int kThreads = 6;
  auto store = Open(kThreads + 1);
  ASSERT_NE(store, nullptr);
  for (int round = 0; round < 30; ++round) {
    const std::string key = "veltra:token:" + std::to_string(round);
    ASSERT_TRUE(store->Set(key, "v", 60s));
    std::atomic<int> stored{0}, failed{0}, finished{0}, after_delete{0};
    std::atomic<bool> deleted{false}, stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Write until the key is gone. A revived key would keep the writers
        // going: they are stopped after a bounded number of extra writes.
        while (!stop.load()) {
          if (deleted.load()) after_delete.fetch_add(1);
          auto r = store->SetIfExists(key, "w" + std::to_string(t), 60s);
          if (!r) {
            failed.fetch_add(1);
            break;
          }
          if (!*r) break;
          stored.fetch_add(1);
        }
        finished.fetch_add(1);
      });
    }
    while (stored.load() < kThreads) std::this_thread::yield();
    ASSERT_TRUE(store->Delete(key));
    deleted.store(true);
    while (finished.load() < kThreads && after_delete.load() < 500) std::this_thread::yield();
    stop.store(true);
    for (auto& w : writers) w.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_FALSE(store->Exists(key)) << "round " << round;
  }
}

TEST_F(RedisConcurrencyTest, ManyThreadsShareASmallPool) {
  constexpr int kThreads = 8;
  constexpr int kOps = 200;
  auto store = Open(2);
  ASSERT_NE(store, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        const std::string key = "veltra:t" + std::to_string(t) + ":" + std::to_string(i % 7);
        const std::string value = std::to_string(t * kOps + i);
        if (!store->Set(key, value, 60s)) ++wrong;
        auto v = store->Get(key);
        if (!v || !v->is_text() || *v->text() != value) ++wrong;
        if (!store->Exists(key)) ++wrong;
        if (!store->Expire(key, 120s)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(store->Keys("veltra:t*")->size(), static_cast<size_t>(kThreads * 7));
}

}  // namespace
}  // namespace veltra::storage::redis
