// The cluster store on a real six-node cluster: the shared contract, keys
// over every master, a slot migrated under load, and a master killed.
#include "veltra/storage/redis/testing/redis_cluster.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "veltra/core/adapter/testing/storage_contract.h"
#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"
#include "veltra/core/manager/testing/refresh_contract.h"
#include "veltra/platform/metrics/metrics.h"
#include "veltra/storage/redis/cluster.h"

namespace veltra::storage::redis {
namespace {

using core::adapter::Value;
using testing::RedisCluster;
using testing::RedisServer;
using namespace std::chrono_literals;

// Waits until `cond` holds, at most `limit`.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit) {
  // The condition is tested before the first sleep and once more after the deadline, so a zero
  // limit still checks it once and a change during the last sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The asynchronous forms, waited for.
base::Result<std::optional<Value>> LookupAsync(core::adapter::Storage& store,
                                               std::string_view key) {
  // The callback refers to this local promise, so the wait on the future must stay in this
  // function. The callback has to run exactly once: a second set_value would throw, and a missing
  // one would hang the test.
  std::promise<base::Result<std::optional<Value>>> p;
  // A reference cast throws std::bad_cast when the store has no asynchronous side, so the test
  // cannot pass by falling back to the synchronous calls.
  dynamic_cast<core::adapter::AsyncStorage&>(store).LookupAsync(
      key, [&p](base::Result<std::optional<Value>> r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}
base::Status DeleteAsync(core::adapter::Storage& store, std::string_view key) {
  std::promise<base::Status> p;
  dynamic_cast<core::adapter::AsyncStorage&>(store).DeleteAsync(
      key, [&p](base::Status st) { p.set_value(std::move(st)); });
  return p.get_future().get();
}

// The writes are taken by value and stay in this frame until the results arrive, whatever the
// store keeps of them meanwhile.
std::vector<base::Status> ApplyAsync(core::adapter::Storage& store,
                                     std::vector<core::adapter::Write> writes) {
  std::promise<std::vector<base::Status>> p;
  dynamic_cast<core::adapter::AsyncStorage&>(store).ApplyAsync(
      writes, [&p](std::vector<base::Status> r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

// Returns null after recording the error. ADD_FAILURE does not end the test, so each caller has to
// check the pointer.
std::unique_ptr<RedisCluster> StartCluster() {
  auto c = RedisCluster::Start();
  if (!c) ADD_FAILURE() << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

std::shared_ptr<core::adapter::Storage> Connect(
    const RedisCluster& cluster, std::string scope = "*",
    std::shared_ptr<platform::metrics::Registry> metrics = nullptr) {
  ClusterOptions o;
  o.Seeds = {cluster.Seeds().front()};
  o.Node.Scope = std::move(scope);
  o.Node.Metrics = std::move(metrics);
  auto store = NewClusterStorage(o);
  if (!store) ADD_FAILURE() << store.error().Text();
  return store ? *store : nullptr;
}

// One cluster for the contract suite, emptied before each test.
const RedisCluster* SharedCluster() {
  // Started at the first call and kept until the process exits. A failed start is kept as null too
  // and is not tried again.
  static const std::unique_ptr<RedisCluster> kCluster = StartCluster();
  return kCluster.get();
}

// A revocation waits for a replica's acknowledgment: on a loaded machine a
// replica may take longer than the default to answer, and these tests
// expect it to answer in the end.
std::shared_ptr<core::adapter::Storage> ContractStore() {
  const RedisCluster* c = SharedCluster();
  if (c == nullptr || !c->FlushAll()) return nullptr;
  ClusterOptions o;
  o.Seeds = {c->Seeds().front()};
  o.Node.Scope = "*";
  o.Node.CommandTimeout = 20s;
  o.ReplicaTimeout = 10s;
  auto store = NewClusterStorage(o);
  if (!store) ADD_FAILURE() << store.error().Text();
  return store ? *store : nullptr;
}

using core::adapter::testing::ContractStores;
using core::adapter::testing::StorageContract;
INSTANTIATE_TEST_SUITE_P(RedisCluster, StorageContract, ContractStores("cluster", ContractStore));

// The refresh tokens' keys spread over every master.
using core::manager::testing::RefreshContract;
using core::manager::testing::RefreshContractStores;
INSTANTIATE_TEST_SUITE_P(RedisCluster, RefreshContract,
                         RefreshContractStores("cluster", ContractStore));

// The contract through a key prefix: each key is routed by its name under
// the prefix, or the masters would answer MOVED for most of them.
std::shared_ptr<core::adapter::Storage> PrefixedContractStore() {
  const RedisCluster* c = SharedCluster();
  if (c == nullptr || !c->FlushAll()) return nullptr;
  ClusterOptions o;
  o.Seeds = {c->Seeds().front()};
  o.Node.Scope = "*";
  o.Node.KeyPrefix = "app:";
  auto store = NewClusterStorage(o);
  if (!store) ADD_FAILURE() << store.error().Text();
  return store ? *store : nullptr;
}
INSTANTIATE_TEST_SUITE_P(RedisClusterPrefixed, StorageContract,
                         ContractStores("cluster-prefixed", PrefixedContractStore));

// Two applications on one cluster: each key lies under its prefix on the
// master of that name's slot; keys that share a hash tag (an account's
// keys for a login ID such as "{7}") still share a slot; a login, a check
// and a logout through the Manager work on the prefixed layout; Keys and
// Clear stay with their own application.
TEST(RedisClusterPrefixTest, ApplicationsShareOneCluster) {
  const RedisCluster* c = SharedCluster();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->FlushAll());
  auto open = [&](std::string prefix) {
    ClusterOptions o;
    o.Seeds = {c->Seeds().front()};
    o.Node.KeyPrefix = std::move(prefix);
    auto store = OpenCluster(o);
    EXPECT_TRUE(store) << store.error().Text();
    return store ? *store : nullptr;
  };
  auto shop = open("shop:");
  auto blog = open("blog:");
  ASSERT_NE(shop, nullptr);
  ASSERT_NE(blog, nullptr);
  auto owners = c->SlotOwners(c->Nodes().front()->Port());
  ASSERT_TRUE(owners) << owners.error().Text();
  // The value of `name` on the master that owns its slot (a MOVED from any
  // other master would fail the command).
  auto onOwner = [&](const std::string& name) -> std::string {
    auto got = c->Node((*owners)[KeySlot(name)])->Run({"GET", name});
    return got ? *got : "error: " + got.error().Text();
  };

  // Every command goes straight to its master: none is answered MOVED.
  for (RedisServer* n : c->Nodes()) ASSERT_TRUE(n->Run({"CONFIG", "RESETSTAT"}));
  auto redirected = [&] {
    int64_t moved = 0;
    for (RedisServer* n : c->Nodes()) {
      auto info = n->Run({"INFO", "errorstats"});
      if (!info) return int64_t{-1};
      const size_t at = info->find("errorstat_MOVED:count=");
      if (at != std::string::npos) moved += std::stoll(info->substr(at + 22));
    }
    return moved;
  };
  std::set<int> ports;
  for (int i = 0; i < 60; ++i) {
    const std::string key = "veltra:token:" + std::to_string(i);
    ASSERT_TRUE(shop->Set(key, Value("s" + std::to_string(i)), 0s));
    ASSERT_TRUE(blog->Set(key, Value("b" + std::to_string(i)), 0s));
    EXPECT_EQ(onOwner("shop:" + key), "s" + std::to_string(i));
    EXPECT_EQ(onOwner("blog:" + key), "b" + std::to_string(i));
    ports.insert((*owners)[KeySlot("shop:" + key)]);
  }
  EXPECT_EQ(ports.size(), 3u);
  EXPECT_EQ(KeySlot("shop:veltra:account:{7}:pc"), KeySlot("shop:veltra:tokens:{7}"));
  EXPECT_EQ(KeySlot("shop:veltra:account:{7}:pc"), KeySlot("veltra:account:{7}:pc"));

  auto cfg = core::config::DefaultConfig();
  auto manager = core::manager::NewManager(shop, cfg);
  auto token = manager->Login("{7}", "pc");
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(onOwner("shop:veltra:account:{7}:pc"), *token);
  EXPECT_EQ(manager->CheckToken(*token).LoginID, "{7}") << "live on the prefixed layout";
  EXPECT_FALSE(core::manager::NewManager(blog, cfg)->CheckToken(*token).Live())
      << "another application";
  auto tokens = shop->Keys("veltra:token:" + *token);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(*tokens, std::vector<std::string>{"veltra:token:" + *token});
  ASSERT_TRUE(manager->LogoutByToken(*token));
  EXPECT_FALSE(manager->CheckToken(*token).Live());
  EXPECT_EQ(onOwner("shop:veltra:token:" + *token), "(nil)");
  // The operations beyond the shared contract go under the prefix too.
  ASSERT_TRUE(shop->IndexAdd("veltra:tokens:{9}", "a", 60s));
  ASSERT_TRUE(shop->IndexAdd("veltra:tokens:{9}", "b", 120s));
  auto trimmed = shop->IndexTrim("veltra:tokens:{9}", 1, "");
  ASSERT_TRUE(trimmed) << trimmed.error().Text();
  EXPECT_EQ(*trimmed, std::vector<std::string>{"a"});
  EXPECT_EQ(*c->Node((*owners)[KeySlot("{9}")])->Run({"ZCARD", "shop:veltra:tokens:{9}"}), "1");
  ASSERT_TRUE(shop->Set("veltra:session:{9}", Value("s"), 60s));
  auto later = shop->ExpireIfLater("veltra:session:{9}", 600s);
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_TRUE(*later);
  const std::string_view synced[] = {"veltra:session:{9}", "veltra:tokens:{9}"};
  EXPECT_TRUE(shop->SyncKeys(synced));
  EXPECT_EQ(redirected(), 0);

  ASSERT_TRUE(shop->Clear());
  EXPECT_TRUE(shop->Keys("*")->empty());
  EXPECT_EQ(blog->Keys("veltra:token:*")->size(), 60u);
  EXPECT_EQ(onOwner("blog:veltra:token:0"), "b0");
}

TEST(KeySlotTest, Crc16AndHashTags) {
  const struct {
    std::string_view Key;
    int Slot;
  } cases[] = {
      {"123456789", 0x31c3 & 16383},  // the CRC16/XMODEM check value
      {"foo", 12182},
      {"abcdefgh", 11263},  // one stretch of eight bytes
      {"abcdefghijklmnopq", 4306},
      {"veltra:login:token:5eed0001-0f1e2d3c4b5a69788796a5b4c3d2e1f0", 8238},
      {"veltra:login:session:user-12345678", 15423},
      {"{user1000}.following", KeySlot("user1000")},
      {"foo{}{bar}", KeySlot("foo{}{bar}")},  // empty tag: the whole key
      {"foo{{bar}}", KeySlot("{bar")},
      {"foo{bar}{zap}", KeySlot("bar")},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KeySlot(c.Key), c.Slot) << c.Key;
  EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));
}

// A store closed with batches in flight answers each of them (done or
// "store closed") before its destructor returns, on every master.
TEST(RedisClusterCloseTest, ClosingAnswersEveryBatchInFlight) {
  const RedisCluster* cluster = SharedCluster();
  ASSERT_NE(cluster, nullptr);
  auto store = Connect(*cluster);
  ASSERT_NE(store, nullptr);
  auto& async = dynamic_cast<core::adapter::AsyncStorage&>(*store);
  constexpr int kBatches = 2000;
  std::atomic<int> answered{0};
  for (int i = 0; i < kBatches; ++i) {
    const std::string n = std::to_string(i);
    const std::string keys[] = {"close:a" + n, "close:b" + n, "close:c" + n, "close:d" + n};
    std::vector<core::adapter::Write> writes;
    for (const std::string& k : keys) {
      writes.push_back({core::adapter::Write::Kind::kSet, k, Value("v"), 60s});
    }
    async.ApplyAsync(writes, [&answered](std::vector<base::Status> results) {
      EXPECT_EQ(results.size(), 4u);
      answered.fetch_add(1);
    });
  }
  store.reset();
  EXPECT_EQ(answered.load(), kBatches);
}

class RedisClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = StartCluster();
    ASSERT_NE(cluster_, nullptr);
    store_ = Connect(*cluster_, "*", metrics_);
    ASSERT_NE(store_, nullptr);
  }
  // The value of `series` in what the store counted, or -1.
  double counted(const std::string& series) const {
    const std::string all = "\n" + metrics_->Text();
    const size_t at = all.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(all.substr(at + series.size() + 2));
  }
  int ownerPort(std::string_view key) const {
    for (RedisServer* n : cluster_->Nodes()) {
      if (n->Pid() < 0) continue;
      auto owners = cluster_->SlotOwners(n->Port());
      if (owners) return (*owners)[KeySlot(key)];
    }
    return 0;
  }
  int64_t count(int port, const std::string& section, const std::string& field) const {
    auto info = cluster_->Node(port)->Run({"INFO", section});
    if (!info) return -1;
    const size_t at = info->find(field);
    if (at == std::string::npos) return 0;
    return std::stoll(info->substr(at + field.size()));
  }

  std::unique_ptr<RedisCluster> cluster_;
  std::shared_ptr<platform::metrics::Registry> metrics_ =
      std::make_shared<platform::metrics::Registry>();
  std::shared_ptr<core::adapter::Storage> store_;
};

TEST_F(RedisClusterTest, KeysSpreadOverEveryMaster) {
  std::set<int> ports;
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    keys.push_back("veltra:token:" + std::to_string(i));
    ASSERT_TRUE(store_->Set(keys.back(), Value("v" + std::to_string(i)), 0s));
    ports.insert(ownerPort(keys.back()));
    // On its own master, as the store computed.
    ASSERT_EQ(*cluster_->Node(ownerPort(keys.back()))->Run({"GET", keys.back()}),
              "v" + std::to_string(i));
  }
  EXPECT_EQ(ports.size(), 3u);
  auto listed = store_->Keys("veltra:token:*");
  ASSERT_TRUE(listed);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(*listed, keys);

  // A batch over every master answers each write in its place.
  std::vector<core::adapter::Write> writes;
  for (int i = 0; i < 30; ++i) {
    writes.push_back(
        {i % 3 == 0 ? core::adapter::Write::Kind::kDelete : core::adapter::Write::Kind::kSet,
         keys[i], Value("w"), 0s});
  }
  auto results = store_->Apply(writes);
  ASSERT_EQ(results.size(), writes.size());
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(results[i]) << i;
    EXPECT_EQ(store_->Exists(keys[i]), i % 3 != 0) << i;
  }
  // Reads of keys of every master, interleaved: each gets its own key's
  // value, by either form.
  std::vector<Value> values(30);
  std::vector<core::adapter::Write> reads;
  for (int i = 0; i < 30; ++i) {
    reads.push_back({.Op = core::adapter::Write::Kind::kGet, .Key = keys[30 + i]});
    reads.back().Into = &values[i];
  }
  for (bool async : {false, true}) {
    std::fill(values.begin(), values.end(), Value());
    auto read = async ? ApplyAsync(*store_, reads) : store_->Apply(reads);
    ASSERT_EQ(read.size(), reads.size());
    for (int i = 0; i < 30; ++i) {
      EXPECT_TRUE(read[i]) << i;
      ASSERT_NE(values[i].Text(), nullptr) << i;
      // The keys are sorted now: each one's value is "v" and its number.
      EXPECT_EQ(*values[i].Text(), "v" + keys[30 + i].substr(keys[30 + i].rfind(':') + 1))
          << async << " " << i;
    }
  }

  ASSERT_TRUE(store_->Clear());
  EXPECT_TRUE(store_->Keys("*")->empty());
}

TEST_F(RedisClusterTest, SlotMigratedUnderLoad) {
  // Every load key shares one slot through its hash tag.
  const std::string tag = "{mig}";
  const int slot = KeySlot(tag);
  const int from = ownerPort(tag);
  int to = 0;
  for (RedisServer* n : cluster_->Nodes()) {
    auto owners = cluster_->SlotOwners(n->Port());
    if (n->Port() != from && owners && std::count(owners->begin(), owners->end(), n->Port()) > 0) {
      to = n->Port();
      break;
    }
  }
  ASSERT_NE(to, 0);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store_->Set(tag + "old" + std::to_string(i), Value("x" + std::to_string(i)), 0s));
  }

  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> wrong{0};
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&, t] {
      for (int64_t n = 0; !stop; ++n) {
        // Keys written before the move and keys new during it.
        const std::string old = tag + "old" + std::to_string((n * 4 + t) % 200);
        const std::string fresh = tag + "new" + std::to_string(t) + ":" + std::to_string(n);
        auto got = store_->Get(old);
        const bool ok = got && *got->Text() == "x" + old.substr(tag.size() + 3);
        auto set = store_->Set(fresh, Value("y"), 0s);
        auto back = store_->Get(fresh);
        // The asynchronous path follows the same redirections.
        auto looked = LookupAsync(*store_, old);
        const bool lookedOk = looked && *looked && *(*looked)->Text() == *got->Text();
        // A batch over the moving slot and another one, in order.
        using Kind = core::adapter::Write::Kind;
        const std::string other = "elsewhere" + std::to_string(t);
        const std::vector<base::Status> batch =
            ApplyAsync(*store_, {{Kind::kSet, fresh + "b", Value("z"), 0s},
                                 {Kind::kSet, other, Value("z"), 0s},
                                 {Kind::kDelete, fresh + "b"}});
        const bool batchOk = batch.size() == 3 && batch[0] && batch[1] && batch[2];
        auto batchGone = LookupAsync(*store_, fresh + "b");
        auto deleted = DeleteAsync(*store_, fresh);
        auto gone = LookupAsync(*store_, fresh);
        if (!ok || !set || !back || *back->Text() != "y" || !lookedOk || !deleted || !gone ||
            gone->has_value() || !batchOk || !batchGone || batchGone->has_value()) {
          wrong++;
          std::lock_guard l(mu);
          if (failures.size() < 5) {
            failures.push_back(!got       ? got.error().Text()
                               : !set     ? set.error().Text()
                               : !back    ? back.error().Text()
                               : !looked  ? looked.error().Text()
                               : !deleted ? deleted.error().Text()
                               : !gone    ? gone.error().Text()
                               : !batchOk ? "batch: " + (batch.empty() || batch[0]
                                                             ? std::string("a later write")
                                                             : batch[0].error().Text())
                                          : "wrong value");
          }
        }
        done++;
      }
    });
  }
  auto progress = [&](int64_t more) {
    const int64_t target = done + more;
    return WaitFor([&] { return done >= target; }, 20s);
  };
  auto fromId = *cluster_->NodeId(from);
  auto toId = *cluster_->NodeId(to);
  RedisServer* src = cluster_->Node(from);
  RedisServer* dst = cluster_->Node(to);
  const std::string s = std::to_string(slot);
  ASSERT_TRUE(progress(200));
  ASSERT_TRUE(dst->Run({"CLUSTER", "SETSLOT", s, "IMPORTING", fromId}));
  ASSERT_TRUE(src->Run({"CLUSTER", "SETSLOT", s, "MIGRATING", toId}));
  // Move the keys in small steps, the load running between them.
  for (;;) {
    auto keys = src->Run({"CLUSTER", "GETKEYSINSLOT", s, "20"});
    ASSERT_TRUE(keys);
    if (keys->empty()) break;
    std::vector<std::string> args = {"MIGRATE", "127.0.0.1", std::to_string(to), "", "0",
                                     "5000",    "KEYS"};
    for (size_t b = 0, e; b < keys->size(); b = e + 1) {
      e = keys->find('\n', b);
      if (e == std::string::npos) e = keys->size();
      args.push_back(keys->substr(b, e - b));
    }
    const std::vector<std::string_view> views(args.begin(), args.end());
    ASSERT_TRUE(src->RunArgs(views));
    ASSERT_TRUE(progress(50));
  }
  for (RedisServer* n : cluster_->Nodes()) {
    (void)n->Run({"CLUSTER", "SETSLOT", s, "NODE", toId});
  }
  ASSERT_TRUE(progress(500));
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(wrong, 0) << (failures.empty() ? "" : failures.front());
  EXPECT_GT(count(to, "commandstats", "cmdstat_asking:calls="), 0);
  EXPECT_GT(count(from, "errorstats", "errorstat_ASK:count="), 0);
  EXPECT_GT(count(from, "errorstats", "errorstat_MOVED:count="), 0);
  EXPECT_GT(counted(R"(veltra_store_redirections_total{type="ask"})"), 0);
  EXPECT_GT(counted(R"(veltra_store_redirections_total{type="moved"})"), 0);
  EXPECT_GT(counted("veltra_store_slot_refreshes_total"), 1);  // the MOVED made it read again
  EXPECT_EQ(ownerPort(tag), to);
}

// Logged-out tokens on one master, that master killed at once: its slots
// fail ("storage unavailable") until its replica takes over, the others
// never do, and no logout comes back.
TEST_F(RedisClusterTest, MasterKilledRightAfterLogouts) {
  auto manager = core::manager::NewManager(store_, core::config::DefaultConfig(),
                                           platform::env::Env::Default());
  const int victim = ownerPort("veltra:token:probe");
  std::vector<std::string> dead;
  std::string otherKey, victimKey;
  // With three masters about one login in three lands on the victim, so some 300 logins are
  // expected; the bound only stops a loop that finds too few.
  for (int i = 0; dead.size() < 100; ++i) {
    ASSERT_LT(i, 10000);
    auto token = manager->Login("user" + std::to_string(i));
    ASSERT_TRUE(token) << token.error().Text();
    if (ownerPort("veltra:token:" + *token) == victim) {
      dead.push_back(*token);
    } else if (otherKey.empty()) {
      otherKey = "veltra:token:" + *token;
    }
  }
  // Tries probe:0, probe:1 and so on until a key falls on the victim.
  for (int i = 0; victimKey.empty() || ownerPort(victimKey) != victim; ++i) {
    victimKey = "probe:" + std::to_string(i);
  }
  // Each logout is reported once a replica holds it.
  for (const std::string& t : dead) {
    // Kickout takes an account, so the login ID is looked up while the token is still live. Each
    // account logged in once, so one token goes with it.
    ASSERT_TRUE(manager->Kickout(*manager->GetLoginID(t)));
    ASSERT_FALSE(manager->IsLogin(t));
  }
  // No pause before the stop: a logout that had been reported but not yet replicated would come
  // back with the promoted replica.
  cluster_->Node(victim)->Stop();

  // Until the promotion the victim's slots fail with the store's error;
  // other masters answer throughout.
  int failures = 0, lookupFailures = 0;
  // The first successful write to the victim's slot marks the promotion.
  const bool promoted = WaitFor(
      [&] {
        EXPECT_TRUE(store_->Get(otherKey)) << "a slot of a live master failed";
        auto st = store_->Set(victimKey, Value("v"), 0s);
        if (st) return true;
        ++failures;
        EXPECT_TRUE(st.error().Text().starts_with("storage unavailable: ")) << st.error().Text();
        // A read of a token there is an error too, never "no such token".
        const std::string deadKey = "veltra:token:" + dead.front();
        for (auto r : {store_->Lookup(deadKey), LookupAsync(*store_, deadKey)}) {
          if (r) continue;  // promoted meanwhile
          ++lookupFailures;
          EXPECT_TRUE(r.error().Text().starts_with("storage unavailable: ")) << r.error().Text();
        }
        return false;
      },
      60s);
  ASSERT_TRUE(promoted);
  // Both counts must be above zero, or the outage was never observed and the checks inside the
  // wait proved nothing.
  EXPECT_GT(failures, 0);
  EXPECT_GT(lookupFailures, 0);
  EXPECT_NE(ownerPort(victimKey), victim);
  for (const std::string& t : dead) EXPECT_FALSE(manager->IsLogin(t)) << t;
  EXPECT_TRUE(store_->Get(otherKey));
}

// No replica to acknowledge: a revocation is an error, never a success.
TEST_F(RedisClusterTest, SyncFailsWithoutAReplica) {
  const std::string key = "veltra:disable:1000";
  const int master = ownerPort(key);
  std::string replica;
  // A replica names its master's port in INFO replication, which a master does not, so this stops
  // the replicas of this key's master only.
  for (RedisServer* n : cluster_->Nodes()) {
    auto info = n->Run({"INFO", "replication"});
    if (info && info->find("master_port:" + std::to_string(master)) != std::string::npos) {
      n->Stop();
      replica = std::to_string(n->Port());
    }
  }
  ASSERT_FALSE(replica.empty());
  // A plain write still succeeds without a replica; it is Sync that demands the acknowledgement.
  ASSERT_TRUE(store_->Set(key, Value("1"), 0s));
  auto st = store_->Sync(key);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "storage unavailable: no replica acknowledged the write");
  auto manager = core::manager::NewManager(store_, core::config::DefaultConfig(),
                                           platform::env::Env::Default());
  // The account matches the key above, so the manager has to pass on the same missing
  // acknowledgement as a failure.
  EXPECT_FALSE(manager->Disable("1000", 60s));
}

// Logouts on one connection share a WAIT still unanswered there (group
// commit), and each is answered only by that WAIT: done once the replica
// holds the writes, an error when none acknowledged them in time.
TEST_F(RedisClusterTest, ConcurrentSyncsShareOneWait) {
  ClusterOptions o;
  o.Seeds = {cluster_->Seeds().front()};
  o.Node.Scope = "*";
  o.Node.Connections = 1;  // every caller on the same connection
  // The first WAIT must still be pending when the second caller joins it,
  // however slowly a loaded machine runs that caller.
  o.Node.CommandTimeout = 10s;
  o.ReplicaTimeout = 4s;
  o.Node.Metrics = metrics_;
  auto opened = NewClusterStorage(o);
  ASSERT_TRUE(opened) << opened.error().Text();
  core::adapter::Storage& store = **opened;
  const std::string first = "{grp}a", second = "{grp}b";
  const int master = ownerPort(first);
  RedisServer* replica = nullptr;
  for (RedisServer* n : cluster_->Nodes()) {
    auto info = n->Run({"INFO", "replication"});
    if (info && info->find("master_port:" + std::to_string(master)) != std::string::npos)
      replica = n;
  }
  ASSERT_NE(replica, nullptr);
  auto waits = [&] { return count(master, "commandstats", "cmdstat_wait:calls="); };
  auto blocked = [&] { return count(master, "clients", "blocked_clients:"); };

  struct Case {
    const char* Name;
    bool ReplicaBack;  // the replica resumes before the WAIT's timeout
  };
  for (const Case& c : {Case{"acknowledged", true}, Case{"not acknowledged", false}}) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(store.Set(first, Value("1"), 0s));
    ASSERT_TRUE(store.Set(second, Value("2"), 0s));
    const int64_t before = waits();
    ASSERT_EQ(::kill(replica->Pid(), SIGSTOP), 0);
    auto one = std::async(std::launch::async, [&] { return store.Sync(first); });
    // The first WAIT is on the server, waiting for the stopped replica.
    ASSERT_TRUE(WaitFor([&] { return blocked() > 0; }, 5s));
    auto joined = [&] { return counted("veltra_store_shared_waits_total"); };
    const double joinedBefore = joined();
    auto two = std::async(std::launch::async, [&] { return store.Sync(second); });
    // The second caller has joined the pending WAIT.
    ASSERT_TRUE(WaitFor([&] { return joined() > joinedBefore; }, 3s));
    if (c.ReplicaBack) {
      ASSERT_EQ(::kill(replica->Pid(), SIGCONT), 0);
    }
    const base::Status st1 = one.get(), st2 = two.get();
    if (!c.ReplicaBack) {
      ASSERT_EQ(::kill(replica->Pid(), SIGCONT), 0);
    }
    EXPECT_EQ(waits() - before, 1);
    for (const base::Status& st : {st1, st2}) {
      if (c.ReplicaBack) {
        EXPECT_TRUE(st) << st.error().Text();
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), "storage unavailable: no replica acknowledged the write");
      }
    }
  }
}

}  // namespace
}  // namespace veltra::storage::redis
