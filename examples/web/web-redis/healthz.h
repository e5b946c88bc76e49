// web-redis's health check.
#ifndef VELTRA_EXAMPLES_WEB_WEB_REDIS_HEALTHZ_H_
#define VELTRA_EXAMPLES_WEB_WEB_REDIS_HEALTHZ_H_

#include <memory>

#include "veltra/platform/http/engine.h"
#include "veltra/storage/redis/cluster.h"
#include "veltra/storage/redis/redis.h"

namespace veltra::examples::web {

// GET /healthz -> 200 {"status":"ok"} when `store` answers a PING within its
//                 command timeout
//              -> 503 {"error":"storage unavailable"} otherwise
// The PING is asynchronous: the request waits for it off the I/O thread.
void RegisterHealthz(platform::http::RouterGroup& r,
                     std::shared_ptr<storage::redis::Storage> store);

// The same on a Redis Cluster: 200 only while every master of the slot map
// answers its PING within the command timeout (and every slot has a
// master); the masters are asked all at once.
void RegisterHealthz(platform::http::RouterGroup& r,
                     std::shared_ptr<storage::redis::Cluster> store);

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_WEB_REDIS_HEALTHZ_H_
