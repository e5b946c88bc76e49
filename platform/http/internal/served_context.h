// The engine's side of a Context: binding a request to it and forgetting it
// again. Every Context is a ServedContext, made by the engine (Engine::Serve)
// or a connection's protocol; code of this package that is handed a
// Context& reaches this side with ServedContext::Of.
#ifndef VELTRA_PLATFORM_HTTP_INTERNAL_SERVED_CONTEXT_H_
#define VELTRA_PLATFORM_HTTP_INTERNAL_SERVED_CONTEXT_H_

#include <chrono>

#include "veltra/platform/http/context.h"
#include "veltra/platform/http/internal/deferral_host.h"
#include "veltra/platform/http/internal/request_view.h"
#include "veltra/platform/http/router.h"

namespace veltra::platform::http {
struct LogOptions;
}  // namespace veltra::platform::http

namespace veltra::platform::http::internal {

class ServedContext final : public Context {
 public:
  // `host` serves the request while it is deferred and must outlive this.
  explicit ServedContext(DeferralHost* host) : Context(host) {}

  static ServedContext& Of(Context& c) { return static_cast<ServedContext&>(c); }
  static const ServedContext& Of(const Context& c) { return static_cast<const ServedContext&>(c); }

  // Takes `request`, whose text must stay valid until the answer is taken,
  // and routes it: afterwards Next runs the chain of the matched route, or
  // `unmatched` when none matches (`router` and `unmatched` must outlive the
  // request). False when the target is not origin-form ("/...") or its path
  // fails ValidPath (decode.h): nothing is routed then. The Context must be
  // new or Reset.
  bool Bind(const RequestView& request, const Router& router, const HandlerChain& unmatched) {
    return bind(request, router, unmatched);
  }

  // Forgets the request and the answer, keeping buffers for the next one
  // unless they grew large.
  void Reset() {
    reset();
    logFd_ = -1;
  }

  // The request logger's settings and start, noted for the line of a
  // deferred request (written when its answer is taken); LogFd is -1 when no
  // logger noted one. The settings belong to the logger, which the engine's
  // routes hold as long as requests are served.
  void NoteLog(const LogOptions* options, int fd, std::chrono::steady_clock::time_point start) {
    logOptions_ = options;
    logFd_ = fd;
    logStart_ = start;
  }
  int LogFd() const { return logFd_; }
  const LogOptions* NotedLogOptions() const { return logOptions_; }

  // The matched route, or null.
  const Router::Route* MatchedRoute() const { return matchedRoute(); }

  // When the request was routed, noted for its duration when the engine
  // counts (Options::Metrics).
  void NoteStart(std::chrono::steady_clock::time_point start) { start_ = start; }
  std::chrono::steady_clock::time_point Start() const { return start_; }
  std::chrono::steady_clock::time_point LogStart() const { return logStart_; }

 private:
  int logFd_ = -1;
  const LogOptions* logOptions_ = nullptr;
  std::chrono::steady_clock::time_point logStart_{};
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace veltra::platform::http::internal

#endif  // VELTRA_PLATFORM_HTTP_INTERNAL_SERVED_CONTEXT_H_
