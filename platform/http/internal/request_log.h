// The request logger's part in deferred answers: the line of a deferred
// request is written when its answer is sent, by the engine.
#ifndef VELTRA_PLATFORM_HTTP_INTERNAL_REQUEST_LOG_H_
#define VELTRA_PLATFORM_HTTP_INTERNAL_REQUEST_LOG_H_

#include <chrono>

#include "veltra/platform/http/context.h"
#include "veltra/platform/http/internal/served_context.h"
#include "veltra/platform/http/middleware.h"

namespace veltra::platform::http::internal {

struct RequestLog {
  // Notes in `c` how and where its line goes and when the request began.
  static void Begin(Context& c, const LogOptions* options,
                    std::chrono::steady_clock::time_point start) {
    ServedContext::Of(c).NoteLog(options, options->Fd, start);
  }
  // Writes the line of `c`, deferred while its handlers ran, when a logger
  // noted one; called as its answer is taken.
  static void WriteDeferred(const Context& c);
};

}  // namespace veltra::platform::http::internal

#endif  // VELTRA_PLATFORM_HTTP_INTERNAL_REQUEST_LOG_H_
