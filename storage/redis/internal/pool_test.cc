/*
 * Tests the connection pool against a Redis server that the fixture starts before each test. A
 * test adjusts options_ first and then builds its Pool, which keeps its options constant from then
 * on. Leases come from Acquire and are declared after the pool, so that they end before it is
 * destroyed; open() then shows whether connections were shared, added or dropped.
 */
#include "veltra/storage/redis/internal/pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis {
namespace {

using testing::RedisServer;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = RedisServer::Start();
    // A fatal failure here keeps the test body from running, so no test uses a null server_.
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    options_.port = server_->port();
  }

  // Gives the reply's text or the error's text, so that one string comparison covers both
  // outcomes.
  std::string Ping(Pool::Lease& lease) {
    const std::string_view ping[] = {"PING"};
    auto r = lease.Command(ping);
    if (!r) return r.error().text();
    return ReplyText(**r);
  }

  std::unique_ptr<RedisServer> server_;
  Options options_;
};

TEST_F(PoolTest, ConnectsLazilyAndReusesConnections) {
  Pool pool(options_);
  EXPECT_EQ(pool.open(), 0u);
  for (int i = 0; i < 3; ++i) {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease) << lease.error().text();
    EXPECT_EQ(Ping(*lease), "PONG");
  }
  EXPECT_EQ(pool.open(), 1u);
}

TEST_F(PoolTest, WaiterGetsTheReleasedConnection) {
  options_.pool_size = 1;
  Pool pool(options_);
  std::optional<Pool::Lease> held;
  held.emplace(*pool.Acquire());
  std::string seen;
  std::thread waiter([&] {
    auto lease = pool.Acquire();
    seen = lease ? Ping(*lease) : lease.error().text();
  });
  // Whether the waiter is already blocked or has yet to call Acquire, it must end up with this one
  // connection.
  held.reset();
  waiter.join();
  EXPECT_EQ(seen, "PONG");
  EXPECT_EQ(pool.open(), 1u);
}

TEST_F(PoolTest, ExhaustedPoolFailsAfterItsDeadline) {
  options_.pool_size = 1;
  options_.connect_timeout = std::chrono::milliseconds(20);
  options_.command_timeout = std::chrono::milliseconds(20);
  Pool pool(options_);
  auto held = pool.Acquire();
  ASSERT_TRUE(held);
  auto second = pool.Acquire();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "storage unavailable: no free connection");
}

TEST_F(PoolTest, FailedConnectionIsDroppedWithTheIdleOnes) {
  Pool pool(options_);
  {
    // Both leases are held at once, because a second Acquire after the first lease ended would
    // reuse its connection.
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    ASSERT_TRUE(a && b);
  }
  ASSERT_EQ(pool.open(), 2u);
  // The server closes every client connection.
  ASSERT_TRUE(server_->Run({"CLIENT", "KILL", "TYPE", "normal"}));
  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease);
    const std::string answer = Ping(*lease);
    EXPECT_TRUE(answer.starts_with("storage unavailable: ")) << answer;
  }
  // One connection broke under its lease and the other sat idle; both are gone, so the count falls
  // from 2 to 0.
  EXPECT_EQ(pool.open(), 0u);
  auto fresh = pool.Acquire();
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(Ping(*fresh), "PONG");
}

TEST_F(PoolTest, PipelineAnswersInOrder) {
  Pool pool(options_);
  auto lease = pool.Acquire();
  ASSERT_TRUE(lease);
  const std::string_view set[] = {"SET", "k", "v"};
  const std::string_view get[] = {"GET", "k"};
  const std::string_view bad[] = {"NOSUCHCOMMAND"};
  const std::span<const std::string_view> commands[] = {set, get, bad};
  auto replies = lease->Pipeline(commands);
  ASSERT_TRUE(replies) << replies.error().text();
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ(ReplyText(*(*replies)[0]), "OK");
  EXPECT_EQ(ReplyText(*(*replies)[1]), "v");
  EXPECT_EQ((*replies)[2]->type, REDIS_REPLY_ERROR);
  // An error reply leaves the connection usable.
  EXPECT_EQ(Ping(*lease), "PONG");
}

}  // namespace
}  // namespace veltra::storage::redis
