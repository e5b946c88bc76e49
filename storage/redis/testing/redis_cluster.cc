/*
 * Builds a small Redis Cluster out of RedisServer objects and lets tests inspect it, empty it and
 * wait for it to settle. Start launches the servers one by one, hands their addresses to
 * redis-cli, then blocks in WaitHealthy. The lookups go through nodes_, which owns the servers and
 * keeps stopped ones too. SlotOwners talks to a node through hiredis directly, while the other
 * queries use RedisServer::Run.
 */
#include "veltra/storage/redis/testing/redis_cluster.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace veltra::storage::redis::testing {
namespace {

constexpr int kNodes = 6;
constexpr int kSlots = 16384;

// Runs redis-cli with `args`, its output discarded; true when it exits 0.
bool RunCli(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(RedisCluster::kCli));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  // argv is complete before the fork, because the child of a threaded process may only make
  // async-signal-safe calls, which rules out allocating. If execv fails, exit code 127 makes
  // RunCli return false.
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

base::Result<std::unique_ptr<RedisCluster>> RedisCluster::Start() {
  std::unique_ptr<RedisCluster> c(new RedisCluster());
  ServerOptions o;
  // nodes.conf is relative to each server's own directory, so the nodes do not share it. A
  // validity factor of 0 lets a replica take over however long it has been cut off from its
  // master.
  o.ExtraConfig = {"cluster-enabled yes", "cluster-node-timeout 1000",
                   "cluster-config-file nodes.conf", "cluster-require-full-coverage no",
                   "cluster-replica-validity-factor 0"};
  for (int i = 0; i < kNodes; ++i) {
    auto s = RedisServer::Start(o);
    // An early return destroys c, which kills the servers started so far and removes their
    // directories.
    if (!s) return base::Fail(s.error());
    c->nodes_.push_back(std::move(*s));
  }
  std::vector<std::string> args = {"--cluster", "create"};
  for (const std::string& s : c->Seeds()) args.push_back(s);
  // One replica per master splits the nodes into 6 / 2 = 3 pairs. The layout must be accepted by
  // flag, as stdin is /dev/null.
  args.insert(args.end(), {"--cluster-replicas", "1", "--cluster-yes"});
  if (!RunCli(args)) return base::Fail("redis-cli --cluster create failed");
  if (auto st = c->WaitHealthy(std::chrono::seconds(60)); !st) return base::Fail(st.error());
  return c;
}

std::vector<std::string> RedisCluster::Seeds() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back("127.0.0.1:" + std::to_string(n->Port()));
  return out;
}

std::vector<RedisServer*> RedisCluster::Nodes() const {
  std::vector<RedisServer*> out;
  for (const auto& n : nodes_) out.push_back(n.get());
  return out;
}

RedisServer* RedisCluster::Node(int port) const {
  for (const auto& n : nodes_) {
    if (n->Port() == port) return n.get();
  }
  return nullptr;
}

base::Result<std::vector<int>> RedisCluster::SlotOwners(int askPort) const {
  timeval tv{1, 0};
  redisContext* ctx = redisConnectWithTimeout("127.0.0.1", askPort, tv);
  if (ctx == nullptr || ctx->err) {
    if (ctx) redisFree(ctx);
    return base::Fail("cannot connect");
  }
  redisSetTimeout(ctx, tv);
  auto* r = static_cast<redisReply*>(redisCommand(ctx, "CLUSTER SLOTS"));
  redisFree(ctx);
  if (r == nullptr) return base::Fail("no reply");
  std::vector<int> owners(kSlots, 0);
  if (r->type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < r->elements; ++i) {
      const redisReply* range = r->element[i];
      // An entry holds first slot, last slot, master, then replicas. With 0, 5460 and a master on
      // port 7001, owners[0] to owners[5460] become 7001. An entry without a node is skipped.
      if (range->elements < 3) continue;
      const int port = static_cast<int>(range->element[2]->element[1]->integer);
      for (long long s = range->element[0]->integer; s <= range->element[1]->integer; ++s) {
        owners[s] = port;
      }
    }
  }
  freeReplyObject(r);
  return owners;
}

base::Result<std::string> RedisCluster::NodeId(int port) const {
  RedisServer* n = Node(port);
  if (n == nullptr) return base::Fail("no such node");
  return n->Run({"CLUSTER", "MYID"});
}

base::Status RedisCluster::WaitHealthy(std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string why = "not checked";
  while (std::chrono::steady_clock::now() < deadline) {
    bool ok = true;
    std::set<int> masters;
    for (const auto& n : nodes_) {
      if (n->Pid() < 0) continue;
      auto info = n->Run({"CLUSTER", "INFO"});
      if (!info || info->find("cluster_state:ok") == std::string::npos ||
          info->find("cluster_slots_ok:16384") == std::string::npos) {
        ok = false;
        why = "cluster not ok on " + std::to_string(n->Port());
        break;
      }
      auto owners = SlotOwners(n->Port());
      if (!owners) {
        ok = false;
        break;
      }
      // The views are merged: if one node still names the old master after a failover and another
      // names the new one, the set has four ports, not three, and polling goes on.
      for (int p : *owners) masters.insert(p);
    }
    for (int p : masters) {
      if (!ok) break;
      RedisServer* m = Node(p);
      auto repl = m ? m->Run({"INFO", "replication"}) : base::Result<std::string>(base::Fail("x"));
      if (p == 0 || !repl || repl->find("role:master") == std::string::npos ||
          repl->find("connected_slaves:1") == std::string::npos ||
          repl->find("state=online") == std::string::npos) {
        ok = false;
        why = "master " + std::to_string(p) + " without an online replica";
      }
    }
    if (ok && masters.size() == kNodes / 2) return base::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Fail("cluster not healthy: " + why);
}

base::Status RedisCluster::FlushAll() const {
  for (const auto& n : nodes_) {
    if (n->Pid() < 0) continue;
    auto role = n->Run({"INFO", "replication"});
    // A replica would refuse FLUSHALL as a write; it is emptied through replication from its
    // master, possibly a moment after this returns.
    if (role && role->find("role:master") != std::string::npos) {
      if (auto r = n->Run({"FLUSHALL"}); !r) return base::Fail(r.error());
    }
  }
  return base::Ok();
}

}  // namespace veltra::storage::redis::testing
