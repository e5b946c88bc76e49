// A route handler that answers with a metrics registry's text, for an
// application to expose what the library counts on a route of its own:
//
//   auto registry = std::make_shared<metrics::Registry>();
//   auto engine = http::Engine::Default(http::Options{.Metrics = registry});
//   engine->GET("/metrics", http::MetricsHandler(registry));
#ifndef VELTRA_PLATFORM_HTTP_METRICS_HANDLER_H_
#define VELTRA_PLATFORM_HTTP_METRICS_HANDLER_H_

#include <memory>

#include "veltra/platform/http/router.h"
#include "veltra/platform/metrics/metrics.h"

namespace veltra::platform::http {

// Answers 200 with `registry`'s text (metrics::Registry::Text) and
// Content-Type "text/plain; version=0.0.4". Runs on the I/O thread: it
// takes only the registry's own short locks. Keeps the registry alive.
Handler MetricsHandler(std::shared_ptr<const metrics::Registry> registry);

}  // namespace veltra::platform::http

#endif  // VELTRA_PLATFORM_HTTP_METRICS_HANDLER_H_
