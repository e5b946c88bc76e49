#include "veltra/platform/env/env.h"

namespace veltra::platform::env {

const Env& Env::Default() {
  static const Env env{clock::SystemClock(), random::SystemSource()};
  return env;
}

}  // namespace veltra::platform::env
