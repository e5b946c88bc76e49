// The environment an object runs in: where it reads the time and draws
// randomness. Production code uses `Env::Default()`; tests hand in a
// `ManualClock` or a failing random source.
#ifndef VELTRA_PLATFORM_ENV_ENV_H_
#define VELTRA_PLATFORM_ENV_ENV_H_

#include <memory>

#include "veltra/platform/clock/clock.h"
#include "veltra/platform/random/random.h"

namespace veltra::platform::env {

struct Env {
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<random::Source> Random;

  // The system clock and the system random source.
  static const Env& Default();
};

}  // namespace veltra::platform::env

#endif  // VELTRA_PLATFORM_ENV_ENV_H_
