// What an engine counts when Options::Metrics names a registry:
//
//   veltra_http_requests_total{route,status}       answers given
//   veltra_http_request_duration_seconds{route}    from the request's routing
//                                                  to its answer being taken
//   veltra_http_connections_open                   connections served now
//   veltra_http_connections_shed_total             connections closed to make
//                                                  room, or refused for want of it
//
// `route` is the matched route's pattern ("/api/kickout/:user_id"); every
// request that matches no route, and every request the engine refuses before
// routing (a malformed or oversized one), counts as route "unmatched", so no
// client can grow the label set. Counting takes no lock once a route has
// answered a status (the first answer of a status per route looks its series
// up).
#ifndef VELTRA_PLATFORM_HTTP_INTERNAL_HTTP_METRICS_H_
#define VELTRA_PLATFORM_HTTP_INTERNAL_HTTP_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/platform/http/router.h"
#include "veltra/platform/metrics/metrics.h"

namespace veltra::platform::http::internal {

// The route label of requests that match no route.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

class HttpMetrics {
 public:
  explicit HttpMetrics(std::shared_ptr<metrics::Registry> registry);
  ~HttpMetrics();
  HttpMetrics(const HttpMetrics&) = delete;
  HttpMetrics& operator=(const HttpMetrics&) = delete;

  // Before serving: a route was added (its Ordinal is the next one).
  void AddRoute(const Router::Route& route);

  // An answer of `status` (100 to 999) to a request of `route` (null: no
  // route matched) that took `latency`.
  void Answered(const Router::Route* route, int status, std::chrono::nanoseconds latency);
  // An answer the engine gave before routing: counted, not timed.
  void Refused(int status);

  void Opened() { open_.Increment(); }
  void Closed() { open_.Decrement(); }
  void Shed() { shed_.Increment(); }

 private:
  struct PerRoute;
  PerRoute& of(const Router::Route* route);
  metrics::Counter& byStatus(PerRoute& r, int status);

  const std::shared_ptr<metrics::Registry> registry_;
  metrics::Family<metrics::Counter>& requests_;
  metrics::Family<metrics::Histogram>& durations_;
  metrics::Gauge& open_;
  metrics::Counter& shed_;
  std::vector<std::unique_ptr<PerRoute>> routes_;  // by Route::Ordinal
  std::unique_ptr<PerRoute> unmatched_;
};

}  // namespace veltra::platform::http::internal

#endif  // VELTRA_PLATFORM_HTTP_INTERNAL_HTTP_METRICS_H_
