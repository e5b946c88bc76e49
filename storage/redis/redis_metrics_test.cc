// What a Redis store counts into Options::Metrics: commands and their round
// trips, failures by kind, reconnections; on a cluster the slot-map readings.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "veltra/platform/metrics/metrics.h"
#include "veltra/storage/redis/cluster.h"
#include "veltra/storage/redis/redis.h"
#include "veltra/storage/redis/testing/redis_cluster.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis {
namespace {

using core::adapter::Duration;
using core::adapter::Value;
using namespace std::chrono_literals;

// The value of `series` in the registry's text, or -1 when it is not there.
double Sample(const platform::metrics::Registry& r, const std::string& series) {
  const std::string all = "\n" + r.Text();
  const size_t pos = all.find("\n" + series + " ");
  if (pos == std::string::npos) return -1;
  return std::stod(all.substr(pos + series.size() + 2));
}

constexpr const char* kCommands = "veltra_store_commands_total";
constexpr const char* kRoundTrips = "veltra_store_round_trip_seconds_count";
constexpr const char* kUnavailable = R"(veltra_store_errors_total{kind="unavailable"})";
constexpr const char* kReconnects = "veltra_store_reconnects_total";

TEST(RedisMetricsTest, CountsCommandsRoundTripsFailuresAndReconnects) {
  auto server = testing::RedisServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto registry = std::make_shared<platform::metrics::Registry>();
  Options o;
  o.Port = (*server)->Port();
  o.Connections = 1;
  o.CommandTimeout = 300ms;
  o.Metrics = registry;
  auto store = NewStorage(o);
  ASSERT_TRUE(store) << store.error().Text();

  const double commands = Sample(*registry, kCommands);
  const double trips = Sample(*registry, kRoundTrips);
  ASSERT_TRUE((*store)->Set("veltra:a", Value("1"), Duration(0)));
  ASSERT_TRUE((*store)->Set("veltra:b", Value("2"), Duration(0)));
  ASSERT_TRUE((*store)->Get("veltra:a"));
  EXPECT_EQ(Sample(*registry, kCommands) - commands, 3);
  EXPECT_EQ(Sample(*registry, kRoundTrips) - trips, 3);
  EXPECT_EQ(Sample(*registry, kUnavailable), 0);  // shown before the first failure
  EXPECT_EQ(Sample(*registry, R"(veltra_store_errors_total{kind="full"})"), 0);
  EXPECT_EQ(Sample(*registry, kReconnects), 0);

  (*server)->Pause();  // answers nothing: the deadline passes
  EXPECT_FALSE((*store)->Get("veltra:a"));
  EXPECT_EQ(Sample(*registry, kUnavailable), 1);
  (*server)->Resume();

  (*server)->Stop();
  ASSERT_TRUE((*server)->Restart());
  // The store reconnects by itself, in steps: tries for a few seconds (the
  // restarted server is empty, so a write tells).
  bool back = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!back && std::chrono::steady_clock::now() < until) {
    back = (*store)->Set("veltra:a", Value("1"), Duration(0)).has_value();
  }
  ASSERT_TRUE(back);
  EXPECT_GE(Sample(*registry, kReconnects), 1);
  EXPECT_GE(Sample(*registry, kUnavailable), 1);
}

TEST(RedisMetricsTest, AClusterCountsItsSlotMapReadings) {
  auto cluster = testing::RedisCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().Text();
  auto registry = std::make_shared<platform::metrics::Registry>();
  ClusterOptions o;
  o.Seeds = {"127.0.0.1:" + std::to_string((*cluster)->Nodes().front()->Port())};
  o.Node.Metrics = registry;
  auto store = OpenCluster(o);
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_GE(Sample(*registry, "veltra_store_slot_refreshes_total"), 1);
  EXPECT_EQ(Sample(*registry, R"(veltra_store_redirections_total{type="moved"})"), 0);
  const double commands = Sample(*registry, kCommands);
  ASSERT_TRUE((*store)->Set("veltra:a", Value("1"), Duration(0)));
  EXPECT_GE(Sample(*registry, kCommands) - commands, 1);
}

}  // namespace
}  // namespace veltra::storage::redis
