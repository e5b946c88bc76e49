/*
 * Reads the system's real-time clock as nanoseconds since the Unix epoch, through one instance
 * that is built on first use and shared.
 */
#include "veltra/platform/clock/clock.h"

#include <time.h>

namespace veltra::platform::clock {
namespace {

class RealClock final : public Clock {
 public:
  int64_t NowNanos() const override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> kClock = std::make_shared<RealClock>();
  return kClock;
}

}  // namespace veltra::platform::clock
