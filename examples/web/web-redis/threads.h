// How web-redis shares its CPUs between the store and the HTTP engine.
#ifndef VELTRA_EXAMPLES_WEB_WEB_REDIS_THREADS_H_
#define VELTRA_EXAMPLES_WEB_WEB_REDIS_THREADS_H_

#include <cstddef>

namespace veltra::examples::web {

// How the CPUs the process may run on are shared between the Redis store's
// connections (each an I/O thread that polls briefly before it sleeps, so a
// busy one keeps a CPU) and the HTTP I/O threads. Giving both the same CPUs
// makes them queue behind each other, which shows as a long tail: on 10
// CPUs, 10 HTTP threads beside 2 connections answered checks with a p99 of
// 0.49 ms, 8 beside 2 with 0.33 ms, and faster.
struct ThreadPlan {
  size_t StoreConnections = 0;
  int IoThreads = 0;
};
// Two connections from 4 CPUs on, one below; the HTTP I/O threads take the
// CPUs left, at least one. `cpus` is what the engine would take by itself
// (platform::http::Engine::DefaultThreads).
ThreadPlan PlanThreads(int cpus);
// On a Redis Cluster, whose masters share the store's I/O threads (one
// connection to every master on each): a login's commands for several
// masters go out and are answered on one thread, which also finishes the
// login, so the store takes half the CPUs (at least one thread, at most 8),
// and the HTTP I/O threads all of them, as many as `cpus`. On 6 CPUs, 3
// store threads beside 6 HTTP ones answered about 65% more logins than 1
// connection per master (3 threads), at 40% less CPU per login; 3 HTTP
// threads gave logins a little less CPU each but held checks back.
ThreadPlan PlanClusterThreads(int cpus);

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_WEB_REDIS_THREADS_H_
