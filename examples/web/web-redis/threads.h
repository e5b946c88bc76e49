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

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_WEB_REDIS_THREADS_H_
