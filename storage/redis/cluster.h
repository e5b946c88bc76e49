// A `Storage` on a Redis Cluster: keys spread over several masters by hash
// slot, each master with replicas that take over when it fails.
//
// Routing. A key's slot is CRC16 (XMODEM) of the key, or of the text between
// its first "{" and the next "}" when that text is not empty, modulo 16384.
// The store learns which master serves which slot with CLUSTER SLOTS, asked
// of the seed nodes and then of the masters it knows, and keeps one
// `redis::Storage` per master. The masters share the store's I/O threads
// (`Node.Connections` of them), each thread with one pipelined connection
// to every master: what one thread sends to several masters is written, and
// answered, on one I/O thread.
// Every single-key operation is the very command the single-node store sends
// (so `SetIfExists` is one SET ... XX), sent to the key's master. A MOVED
// reply sends the operation on to the named node and has the slot map
// learned afresh; an ASK reply sends it once more to the named node behind
// an ASKING. Redirections are followed at most four times, and none is
// followed once the command timeout has passed since the operation began.
//
// Failures. While a master cannot be reached, the operations on its slots
// fail with "storage unavailable: <cause>" within their deadline, and those
// on other masters' slots go on. Every such failure, and every redirection,
// has the slot map learned afresh (at most every 50 ms); it is also learned
// afresh every `RefreshInterval`. So once a replica has been promoted the
// store finds it by itself. The cluster should run with
// `cluster-require-full-coverage no`, or else every node refuses every
// command while one master is down.
//
// Asynchronous use. `LookupAsync` and `DeleteAsync` follow the same
// redirections as the synchronous forms without blocking: each attempt is
// the single-node store's asynchronous command, and `done` runs on an I/O
// thread of the master that answered last (see redis.h for what `done` may
// do), or on the calling thread when the operation fails at once.
//
// `Keys` and `Clear` walk every master with SCAN (within `Node.scope`).
// `Apply` sends the writes of each master together, all masters at once.
//
// Durable revocations. With `WaitForReplica`, `Sync` sends WAIT 1 to the
// key's master on the calling thread's connection, so that it answers only
// once a replica holds every write made before on that connection; no
// replica within `ReplicaTimeout` is an error ("storage unavailable: no
// replica acknowledged the write"). The Manager calls `Sync` after the
// writes that end a token (logout, kick-out, log-out-everywhere) and after
// `Disable`, so that none is lost when the master fails right after: each
// costs one more round trip plus the replication delay of the master.
// Concurrent `Sync`s on one connection share a WAIT not yet answered there
// (their writes were answered before it, so it covers them): one answer,
// success or failure, for all of them.
#ifndef VELTRA_STORAGE_REDIS_CLUSTER_H_
#define VELTRA_STORAGE_REDIS_CLUSTER_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/core/adapter/async_storage.h"
#include "veltra/core/adapter/storage.h"
#include "veltra/storage/redis/redis.h"

namespace veltra::storage::redis {

struct ClusterOptions {
  // Nodes to learn the cluster from, as "host:port"; at least one.
  std::vector<std::string> Seeds;
  // The options of every master's connections (password, user, timeouts,
  // connection count, which is also the number of the store's I/O threads,
  // TLS, scope, clock); `host`, `port` and `db` are ignored (a cluster has
  // database 0 only).
  Options Node;
  // Whether `Sync` waits for a replica (see the file comment).
  bool WaitForReplica = true;
  // How long `Sync` waits for a replica; below `Node.CommandTimeout`.
  std::chrono::milliseconds ReplicaTimeout{500};
  // The longest time between two readings of the slot map.
  std::chrono::milliseconds RefreshInterval{1000};
};

// The slot of `key` (0 to 16383).
int KeySlot(std::string_view key);

// The cluster store with what it offers beside the `Storage` contract.
class Cluster : public core::adapter::Storage, public core::adapter::AsyncStorage {
 public:
  // Sends PING to every master of the slot map at once and calls `done`
  // once, on an I/O thread (or on the calling thread when it fails at
  // once): success when every master answered within the command timeout
  // and every slot has a master, else the first failure ("storage
  // unavailable: <cause>"). For health checks.
  virtual void PingAsync(Done<base::Status> done) = 0;
};

// Makes a cluster store and reads the slot map: fails with "storage
// unavailable: <cause>" when no seed answers, and with "invalid redis
// options: <what>" for options that cannot work.
base::Result<std::shared_ptr<core::adapter::Storage>> NewClusterStorage(
    const ClusterOptions& options);

// The same, typed for the asynchronous forms and the health check.
base::Result<std::shared_ptr<Cluster>> OpenCluster(const ClusterOptions& options);

}  // namespace veltra::storage::redis

#endif  // VELTRA_STORAGE_REDIS_CLUSTER_H_
