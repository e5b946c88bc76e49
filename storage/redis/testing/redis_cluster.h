// A throw-away Redis Cluster for tests: six redis-servers on free loopback
// ports (three masters, one replica each), made with redis-cli --cluster
// create and a short node timeout (1 s), so that a killed master's replica
// is promoted within a few seconds. Full coverage is not required, so the
// other masters keep serving while one is down.
#ifndef VELTRA_STORAGE_REDIS_TESTING_REDIS_CLUSTER_H_
#define VELTRA_STORAGE_REDIS_TESTING_REDIS_CLUSTER_H_

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis::testing {

class RedisCluster {
 public:
  static constexpr const char* kCli = "/usr/bin/redis-cli";

  // Starts the servers, makes the cluster and waits until every slot is
  // served and every master has its replica.
  static base::Result<std::unique_ptr<RedisCluster>> Start();

  // "127.0.0.1:<port>" of every node.
  std::vector<std::string> Seeds() const;
  std::vector<RedisServer*> Nodes() const;
  // The server on `port` (null when none).
  RedisServer* Node(int port) const;

  // The ports of the masters, as the running node at `askPort` sees them,
  // and the master port of each slot (0 for none).
  base::Result<std::vector<int>> SlotOwners(int askPort) const;
  // The node id of the server on `port`.
  base::Result<std::string> NodeId(int port) const;

  // Waits until every running node reports cluster_state:ok with all slots
  // served, and each master has a replica that is in sync.
  base::Status WaitHealthy(std::chrono::seconds limit) const;

  // Empties every master.
  base::Status FlushAll() const;

 private:
  RedisCluster() = default;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace veltra::storage::redis::testing

#endif  // VELTRA_STORAGE_REDIS_TESTING_REDIS_CLUSTER_H_
