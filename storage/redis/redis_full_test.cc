// A Redis server out of memory refuses writes as "storage full", the
// in-memory store's own text, and keeps answering reads and deletes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "veltra/storage/redis/redis.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis {
namespace {

using namespace std::chrono_literals;
using core::adapter::Value;
using testing::RedisServer;

TEST(RedisStorageFullTest, MaxmemoryRefusalIsStorageFull) {
  auto server = RedisServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  Options o;
  o.Port = (*server)->Port();
  auto store = NewStorage(o);
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_TRUE((*store)->Set("veltra:kept", Value("v"), 0s));

  // Below what the server already uses: with the default policy
  // (noeviction) every write that may grow memory is refused.
  ASSERT_TRUE((*server)->Run({"CONFIG", "SET", "maxmemory", "1"}));
  const std::string big(64 * 1024, 'x');
  auto set = (*store)->Set("veltra:new", Value(big), 10s);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "storage full");
  auto replaced = (*store)->SetIfExists("veltra:kept", Value(big), 10s);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().Text(), "storage full");

  EXPECT_EQ(*(*store)->Get("veltra:kept")->Text(), "v");
  EXPECT_TRUE((*store)->Exists("veltra:kept"));
  EXPECT_TRUE((*store)->Delete("veltra:kept"));
  EXPECT_FALSE((*store)->Exists("veltra:kept"));

  // Room again: writes land.
  ASSERT_TRUE((*server)->Run({"CONFIG", "SET", "maxmemory", "0"}));
  EXPECT_TRUE((*store)->Set("veltra:new", Value(big), 10s));
}

}  // namespace
}  // namespace veltra::storage::redis
