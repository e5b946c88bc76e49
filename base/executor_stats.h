// What became of an executor's submissions (see executor.h), in a header of
// its own so that those who only report the counts need not include the
// executor.
#ifndef VELTRA_BASE_EXECUTOR_STATS_H_
#define VELTRA_BASE_EXECUTOR_STATS_H_

#include <cstdint>

namespace veltra::base {

struct ExecutorStats {
  uint64_t Queued = 0;
  uint64_t Coalesced = 0;
  uint64_t Full = 0;  // refused because the queue was full
};

}  // namespace veltra::base

#endif  // VELTRA_BASE_EXECUTOR_STATS_H_
