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
// login. One store thread per 6 CPUs (at least one, at most 8), and each
// leaves two CPUs out of the HTTP threads' (one below 4 CPUs): few, busy
// threads send and read more commands per system call, and so do the
// masters. On 6 CPUs, in CPU per request: 1 store thread beside 4 HTTP ones
// 36 us a login, 19 us a check, 2.3 us of the masters' a check (12 commands
// per read); 2 beside 4: 36.5, 23 and 4.7 us (4.4 per read); 3 beside 6:
// 39-40, 24-25 and 4.6 us; 1 beside 5: 39, 21 and 2.4 us. Two store
// threads answered about 20% more logins a second (109K against 90K), at the
// masters' cost per check.
ThreadPlan PlanClusterThreads(int cpus);

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_WEB_REDIS_THREADS_H_
