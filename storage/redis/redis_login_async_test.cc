// Manager::LoginAsync on one Redis server and on a cluster: the same keys,
// texts and answers as Login, the take-back of a batch that failed midway,
// and a server that cannot be reached.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"
#include "veltra/storage/redis/cluster.h"
#include "veltra/storage/redis/redis.h"
#include "veltra/storage/redis/testing/redis_cluster.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis {
namespace {

using core::adapter::Storage;
using core::manager::Manager;
using platform::clock::ManualClock;
using namespace std::chrono_literals;

// Turns the callback form into a blocking call. The promise lives on this stack frame and the
// callback holds a reference to it, so the function must not return before the answer is in; a
// callback that never came would block here forever.
base::Result<std::string> LoginAsync(Manager& m, std::string_view id) {
  std::promise<base::Result<std::string>> p;
  m.LoginAsync(id, [&p](base::Result<std::string> r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

// Every key of the store with its text (an index: its members) and whether
// it expires, `token` written as "<token>" wherever it appears.
std::map<std::string, std::string> Snapshot(Storage& store, const std::string& token) {
  // Tokens differ from login to login, so two snapshots can match only once the token is replaced
  // by a fixed word. An empty token is skipped because find would match it at 0 again and again
  // and the loop would not end.
  auto masked = [&token](std::string s) {
    for (size_t at; !token.empty() && (at = s.find(token)) != std::string::npos;) {
      s.replace(at, token.size(), "<token>");
    }
    return s;
  };
  std::map<std::string, std::string> out;
  for (const std::string& key : store.Keys("veltra:*").value_or(std::vector<std::string>{})) {
    std::string text;
    // GET on a sorted set is a WRONGTYPE error in Redis, so an index key falls through to the else
    // branch and is rendered from its members.
    if (auto v = store.Get(key); v && v->IsText()) {
      text = *v->Text();
    } else {
      for (const std::string& m : store.IndexMembers(key).value_or(std::vector<std::string>{}))
        text += "[" + m + "]";
    }
    auto ttl = store.TTL(key);
    // Just the presence of an expiry is kept, since the remaining time shifts between two runs. A
    // TTL call that fails counts as no expiry.
    const bool expires = ttl && *ttl != Storage::kNoExpiry;
    out[masked(key)] = masked(text) + (expires ? " (expires)" : "");
  }
  return out;
}

// At most one of Server and Cluster is set, and Store stays null unless it opened. Members are
// destroyed in reverse order, so this reference to the store is dropped before the servers it
// talks to.
struct Backend {
  std::unique_ptr<testing::RedisServer> Server;
  std::unique_ptr<testing::RedisCluster> Cluster;
  std::shared_ptr<Storage> Store;
};

// Failures are recorded with ADD_FAILURE because the ASSERT macros need a function returning void.
// The caller has to check Store for null.
Backend Single(const std::shared_ptr<ManualClock>& clock) {
  Backend b;
  auto s = testing::RedisServer::Start();
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return b;
  }
  b.Server = std::move(*s);
  Options o;
  o.Port = b.Server->Port();
  o.Clock = clock;
  auto store = NewStorage(o);
  if (!store) ADD_FAILURE() << store.error().Text();
  if (store) b.Store = *store;
  return b;
}

Backend Cluster(const std::shared_ptr<ManualClock>& clock) {
  Backend b;
  auto c = testing::RedisCluster::Start();
  if (!c) {
    ADD_FAILURE() << c.error().Text();
    return b;
  }
  b.Cluster = std::move(*c);
  ClusterOptions o;
  o.Seeds = b.Cluster->Seeds();
  o.Node.Clock = clock;
  auto store = NewClusterStorage(o);
  if (!store) ADD_FAILURE() << store.error().Text();
  if (store) b.Store = *store;
  return b;
}

// The parameter picks the store: true for the cluster, false for the single server. manager_ is
// declared after backend_ so that it is destroyed first.
class RedisLoginAsyncTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    backend_ = GetParam() ? Cluster(clock_) : Single(clock_);
    ASSERT_NE(backend_.Store, nullptr);
    cfg_->Timeout = 7200;
    manager_ = core::manager::NewManager(backend_.Store, cfg_,
                                         {clock_, platform::env::Env::Default().Random});
    ASSERT_TRUE(manager_->CanLoginAsync());
  }

  Storage& store() { return *backend_.Store; }

  // Starts at the real time because the store derives absolute expiries from this clock while
  // Redis compares them with its own. With a clock starting at 0 the keys would already be expired
  // on arrival.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(platform::clock::SystemClock()->NowNanos());
  std::shared_ptr<core::config::Config> cfg_ = core::config::DefaultConfig();
  Backend backend_;
  std::shared_ptr<Manager> manager_;
};

// Runs each case twice from the same starting keys: first Login, whose answer and resulting keys
// are the reference, then LoginAsync.
TEST_P(RedisLoginAsyncTest, WritesAndAnswersWhatLoginDoes) {
  const struct {
    const char* Name;
    std::string Id;
    std::vector<std::pair<std::string, std::string>> Before;  // keys set first
    const char* Error;  // the answer's text (its start), or null for a token
  } cases[] = {
      {"fresh account", "1000", {}, nullptr},
      {"earlier login kept", "1000", {{"veltra:account:1000:pc", "t0"}}, nullptr},
      {"disabled", "1000", {{"veltra:disable:1000", "1"}}, "account is disabled"},
      {"not UTF-8", "10\xff", {}, "invalid login id: not valid UTF-8"},
      // The index write fails (WRONGTYPE) after the others landed: the
      // record and the session are taken back, the mapping stays.
      {"index key not an index", "1000", {{"veltra:tokens:1000", "x"}}, "failed to index token: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::map<std::string, std::string> after[2];
    base::Result<std::string> answer[2];
    for (int async = 0; async < 2; ++async) {
      ASSERT_TRUE(store().Clear());
      for (const auto& [key, value] : c.Before) ASSERT_TRUE(store().Set(key, value, 0s));
      answer[async] = async ? LoginAsync(*manager_, c.Id) : manager_->Login(c.Id);
      // A failed login answers no token: the one the mapping names, if any.
      std::string token = answer[async].value_or("");
      // When the index write fails, the mapping still names the new token, which has to be masked
      // like an answered one. The disabled and invalid cases leave no such mapping, so the token
      // stays empty and nothing is masked.
      if (auto mapped = store().Get("veltra:account:" + c.Id + ":default");
          !answer[async] && mapped) {
        token = *mapped->Text();
      }
      after[async] = Snapshot(store(), token);
    }
    ASSERT_EQ(answer[0].has_value(), answer[1].has_value());
    if (c.Error == nullptr) {
      ASSERT_TRUE(answer[1]) << answer[1].error().Text();
      // Checked for the asynchronous login alone, as Clear has already removed what the first
      // login wrote.
      EXPECT_TRUE(manager_->CheckToken(*answer[1]).Live());
      EXPECT_EQ(after[1].count("veltra:token:<token>"), 1u);
    } else {
      EXPECT_EQ(answer[1].error().Text(), answer[0].error().Text());
      // Compares the start because the index error goes on with the server's own text.
      EXPECT_TRUE(answer[1].error().Text().starts_with(c.Error)) << answer[1].error().Text();
    }
    EXPECT_EQ(after[1], after[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, RedisLoginAsyncTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "cluster" : "single"; });

TEST(RedisLoginAsyncDownTest, UnreachableServerIsStorageUnavailable) {
  auto clock = std::make_shared<ManualClock>(platform::clock::SystemClock()->NowNanos());
  Backend b = Single(clock);
  ASSERT_NE(b.Store, nullptr);
  auto m =
      core::manager::NewManager(b.Store, nullptr, {clock, platform::env::Env::Default().Random});
  b.Server->Stop();
  // The connection the server closed is noticed by this first call, so that
  // both logins below meet the same refused reconnection.
  (void)b.Store->Exists("veltra:any");
  const base::Result<std::string> sync = m->Login("1000");
  const base::Result<std::string> async = LoginAsync(*m, "1000");
  ASSERT_FALSE(sync);
  ASSERT_FALSE(async);
  EXPECT_TRUE(async.error().Text().starts_with("storage unavailable: ")) << async.error().Text();
  EXPECT_EQ(async.error().Text(), sync.error().Text());
  EXPECT_EQ(async.error().Code(), base::ErrorCode::kUnavailable);
  EXPECT_EQ(sync.error().Code(), base::ErrorCode::kUnavailable);
}

}  // namespace
}  // namespace veltra::storage::redis
