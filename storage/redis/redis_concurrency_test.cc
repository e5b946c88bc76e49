// The Redis store under many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"
#include "veltra/storage/redis/redis.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis {
namespace {

using namespace std::chrono_literals;

class RedisConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::RedisServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }

  std::shared_ptr<Storage> open(
      size_t connections, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) {
    Options o;
    o.Port = server_->Port();
    o.Connections = connections;
    o.CommandTimeout = timeout;
    auto s = redis::Open(o);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  std::unique_ptr<testing::RedisServer> server_;
};

// A writer that checks and then sets could write a key back after a
// concurrent Delete; SET ... XX cannot.
TEST_F(RedisConcurrencyTest, SetIfExistsNeverRevivesADeletedKey) {
  constexpr int kThreads = 6;
  auto store = open(kThreads + 1);
  ASSERT_NE(store, nullptr);
  for (int round = 0; round < 30; ++round) {
    const std::string key = "veltra:token:" + std::to_string(round);
    ASSERT_TRUE(store->Set(key, "v", 60s));
    std::atomic<int> stored{0}, failed{0}, finished{0}, afterDelete{0};
    std::atomic<bool> deleted{false}, stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Write until the key is gone. A revived key would keep the writers
        // going: they are stopped after a bounded number of extra writes.
        while (!stop.load()) {
          if (deleted.load()) afterDelete.fetch_add(1);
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
    while (finished.load() < kThreads && afterDelete.load() < 500) std::this_thread::yield();
    stop.store(true);
    for (auto& w : writers) w.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_FALSE(store->Exists(key)) << "round " << round;
  }
}

TEST_F(RedisConcurrencyTest, ManyThreadsShareASmallPool) {
  constexpr int kThreads = 8;
  constexpr int kOps = 200;
  auto store = open(2);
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
        if (!v || !v->IsText() || *v->Text() != value) ++wrong;
        if (!store->Exists(key)) ++wrong;
        if (!store->Expire(key, 120s)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(store->Keys("veltra:t*")->size(), static_cast<size_t>(kThreads * 7));
}

// Every caller gets the reply to its own command: each thread writes and
// reads keys of its own, through both the synchronous and the asynchronous
// forms, over 1 and 4 connections.
TEST_F(RedisConcurrencyTest, RepliesNeverCrossOver100KOperations) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 1600;  // x 4 operations x 16 threads: 102400
  for (size_t connections : {1u, 4u}) {
    SCOPED_TRACE(connections);
    auto store = open(connections);
    ASSERT_NE(store, nullptr);
    std::atomic<int> wrong{0}, ops{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          const std::string key = "veltra:c:" + std::to_string(t) + ":" + std::to_string(i % 5);
          const std::string value = key + "=" + std::to_string(i);
          if (!store->Set(key, value, 60s)) ++wrong;
          auto v = store->Get(key);
          if (!v || *v->Text() != value) ++wrong;
          std::promise<std::string> p;
          store->GetAsync(key, [&p](base::Result<core::adapter::Value> r) {
            p.set_value(r ? *r->Text() : r.error().Text());
          });
          if (p.get_future().get() != value) ++wrong;
          if (!store->Exists(key)) ++wrong;
          ops += 4;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ops.load(), kThreads * kRounds * 4);
  }
}

// Load that checks every answer: a value read must be one this thread wrote
// under that key, never older than the last write it saw succeed.
class Load {
 public:
  Load(Storage& store, int threads) : store_(store) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { run(t); });
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Waits until `counter` grew by `n` (bounded: 20 s).
  static bool WaitFor(const std::atomic<int>& counter, int n) {
    const int target = counter.load() + n;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (counter.load() < target) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::atomic<int> Ok{0}, Unavailable{0}, Wrong{0}, Other{0};
  std::string FirstWrong;  // written before `wrong` is first raised

 private:
  void run(int t) {
    const std::string key = "veltra:load:" + std::to_string(t);
    int lastConfirmed = -1;
    for (int i = 0; !stop_; ++i) {
      const std::string value = key + "=" + std::to_string(i);
      auto st = store_.Set(key, value, 60s);
      if (st) lastConfirmed = i;
      count(st ? std::string() : st.error().Text());
      auto v = store_.Get(key);
      if (v) {
        check(key, *v->Text(), lastConfirmed, i);
      } else if (v.error().Text() == "key not found: " + key) {
        ++Ok;  // the restarted server kept nothing
      } else {
        count(v.error().Text());
      }
    }
  }
  void count(const std::string& error) {
    if (error.empty()) {
      ++Ok;
    } else if (error.starts_with("storage unavailable: ")) {
      ++Unavailable;
    } else {
      ++Other;
    }
  }
  void check(const std::string& key, const std::string& got, int lastConfirmed, int i) {
    int n = -1;
    const bool mine = got.starts_with(key + "=");
    if (mine) std::from_chars(got.data() + key.size() + 1, got.data() + got.size(), n);
    if (mine && n >= lastConfirmed && n <= i) {
      ++Ok;
      return;
    }
    if (Wrong.fetch_add(1) == 0) FirstWrong = key + " read " + got;
  }

  Storage& store_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST_F(RedisConcurrencyTest, RestartUnderLoad) {
  auto store = open(2, 300ms);
  ASSERT_NE(store, nullptr);
  Load load(*store, 8);
  ASSERT_TRUE(Load::WaitFor(load.Ok, 2000));
  server_->Stop();
  ASSERT_TRUE(Load::WaitFor(load.Unavailable, 50));
  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(Load::WaitFor(load.Ok, 2000));  // recovered by itself
  load.Stop();
  EXPECT_EQ(load.Wrong.load(), 0) << load.FirstWrong;
  EXPECT_EQ(load.Other.load(), 0);
}

TEST_F(RedisConcurrencyTest, FrozenServerUnderLoad) {
  auto store = open(2, 200ms);
  ASSERT_NE(store, nullptr);
  Load load(*store, 8);
  ASSERT_TRUE(Load::WaitFor(load.Ok, 2000));
  // A short freeze: every thread waits out its deadline and the late replies
  // are dropped. A long one (past four deadlines with no answer): the
  // connections are made afresh, and their set-up waits too.
  for (int timeouts : {8, 8 * 8}) {
    server_->Pause();
    ASSERT_TRUE(Load::WaitFor(load.Unavailable, timeouts));
    server_->Resume();
    ASSERT_TRUE(Load::WaitFor(load.Ok, 2000)) << timeouts;
  }
  load.Stop();
  EXPECT_EQ(load.Wrong.load(), 0) << load.FirstWrong;
  EXPECT_EQ(load.Other.load(), 0);
  EXPECT_GE(load.Unavailable.load(), 8);
}

// Logins from many threads at once, each answered on an I/O thread: every
// one gets a token of its own, live and listed in its account's index.
TEST_F(RedisConcurrencyTest, ConcurrentLoginAsyncEachGetTheirOwnToken) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 200;
  auto store = open(2);
  ASSERT_NE(store, nullptr);
  auto cfg = core::config::DefaultConfig();
  cfg->Timeout = 600;
  auto m = core::manager::NewManager(store, cfg);
  ASSERT_TRUE(m->CanLoginAsync());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> tokens;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Half the logins on one account, so that they race on its index.
        const std::string id = i % 2 == 0 ? "1000" : "u" + std::to_string(t);
        m->LoginAsync(id, [&](base::Result<std::string> r) {
          std::lock_guard l(mu);
          if (r) {
            tokens.push_back(std::move(*r));
          } else {
            failures.push_back(r.error().Text());
          }
          cv.notify_all();
        });
      }
    });
  }
  for (std::thread& th : threads) th.join();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(
        l, 20s, [&] { return tokens.size() + failures.size() == size_t{kThreads} * kPerThread; }));
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());
  for (const std::string& token : tokens) ASSERT_TRUE(m->CheckToken(token).Live());
  auto shared = store->IndexMembers("veltra:tokens:1000");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->size(), size_t{kThreads} * kPerThread / 2);
}

}  // namespace
}  // namespace veltra::storage::redis
