// The wall clock, behind an interface so that tests can set the time.
#ifndef VELTRA_PLATFORM_CLOCK_CLOCK_H_
#define VELTRA_PLATFORM_CLOCK_CLOCK_H_

#include <atomic>
#include <cstdint>
#include <memory>

namespace veltra::platform::clock {

class Clock {
 public:
  virtual ~Clock() = default;

  // Nanoseconds since the Unix epoch (negative before 1970).
  virtual int64_t NowNanos() const = 0;

  // The same instant in coarser units, the fraction dropped toward minus
  // infinity (so 1969-12-31 23:59:59.5 is second -1).
  int64_t NowMillis() const { return FloorDiv(NowNanos(), 1'000'000); }
  int64_t NowSeconds() const { return FloorDiv(NowNanos(), 1'000'000'000); }

  static int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
  }
};

// The real wall clock (CLOCK_REALTIME). One shared instance.
std::shared_ptr<Clock> SystemClock();

// A clock that stands still until it is set or advanced. Safe to read and
// move from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t nowNanos = 0) : now_(nowNanos) {}

  int64_t NowNanos() const override { return now_.load(std::memory_order_acquire); }

  void SetNanos(int64_t nowNanos) { now_.store(nowNanos, std::memory_order_release); }
  void SetSeconds(int64_t s) { SetNanos(s * 1'000'000'000); }
  void AdvanceNanos(int64_t d) { now_.fetch_add(d, std::memory_order_acq_rel); }
  void AdvanceSeconds(int64_t s) { AdvanceNanos(s * 1'000'000'000); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace veltra::platform::clock

#endif  // VELTRA_PLATFORM_CLOCK_CLOCK_H_
