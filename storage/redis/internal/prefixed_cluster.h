// The cluster store with a key prefix: every key gets the prefix before it
// reaches the cluster store, so that the slot is computed, and the command
// sent, with the name the server holds. The masters' stores then run without
// a prefix of their own.
#ifndef VELTRA_STORAGE_REDIS_INTERNAL_PREFIXED_CLUSTER_H_
#define VELTRA_STORAGE_REDIS_INTERNAL_PREFIXED_CLUSTER_H_

#include <memory>
#include <string>

#include "veltra/storage/redis/cluster.h"

namespace veltra::storage::redis::internal {

// The options for the cluster store underneath a prefixed one: the node
// options without the prefix, and the scope under it.
ClusterOptions UnprefixedOptions(const ClusterOptions& options);

// `inner` (opened with `UnprefixedOptions`) seen through `prefix`.
std::shared_ptr<Cluster> PrefixedCluster(std::shared_ptr<Cluster> inner, std::string prefix);

}  // namespace veltra::storage::redis::internal

#endif  // VELTRA_STORAGE_REDIS_INTERNAL_PREFIXED_CLUSTER_H_
