/*
 * Builds the shared default environment once, on the first call.
 */
#include "veltra/platform/env/env.h"

namespace veltra::platform::env {

const Env& Env::Default() {
  static const Env kEnv{clock::SystemClock(), random::SystemSource()};
  return kEnv;
}

}  // namespace veltra::platform::env
