/*
 * Counts an engine's answers by route and status and times them by route, in series of one metrics
 * registry. Routes are added before serving into a vector indexed by ordinal, which serving
 * threads then only read. The counter of each status is looked up on first use and cached in an
 * atomic slot, and answers given before routing go to the entry of unmatched requests.
 */
#include "veltra/platform/http/internal/http_metrics.h"

#include <algorithm>

#include "veltra/base/error.h"

namespace veltra::platform::http::internal {

namespace {
constexpr int kFirstStatus = 100;
constexpr int kStatuses = 900;  // 100 to 999, what Context::Status takes
}  // namespace

// Its atomics make it immovable, so routes_ holds it through unique_ptr.
struct HttpMetrics::PerRoute {
  std::string Label;
  metrics::Histogram* Duration = nullptr;
  // The series of each status, looked up on its first answer.
  std::array<std::atomic<metrics::Counter*>, kStatuses> ByStatus{};
};

HttpMetrics::HttpMetrics(std::shared_ptr<metrics::Registry> registry)
    : registry_(std::move(registry)),
      requests_(registry_->CounterFamily("veltra_http_requests_total",
                                         "HTTP answers given, by route pattern and status.",
                                         {"route", "status"})),
      durations_(registry_->HistogramFamily(
          "veltra_http_request_duration_seconds",
          "Time from routing an HTTP request to taking its answer, by route pattern.",
          metrics::kDurationBuckets, {"route"})),
      open_(registry_->AddGauge("veltra_http_connections_open", "HTTP connections open now.")),
      shed_(registry_->AddCounter(
          "veltra_http_connections_shed_total",
          "HTTP connections closed or refused at the connection limit to make room.")) {
  unmatched_ = std::make_unique<PerRoute>();
  unmatched_->Label = std::string(kUnmatchedRoute);
  unmatched_->Duration = &durations_.WithLabels({kUnmatchedRoute});
}

// Defined here because deleting the unique_ptr members needs the complete PerRoute.
HttpMetrics::~HttpMetrics() = default;

void HttpMetrics::AddRoute(const Router::Route& route) {
  // of() uses the ordinal as an index, so a gap or repeat would charge answers to another route:
  // with two routes held, the next must have ordinal 2.
  if (route.Ordinal != routes_.size()) throw base::Fault("http: routes counted out of order");
  auto r = std::make_unique<PerRoute>();
  r->Label = route.Pattern;
  r->Duration = &durations_.WithLabels({std::string_view(route.Pattern)});
  routes_.push_back(std::move(r));
}

HttpMetrics::PerRoute& HttpMetrics::of(const Router::Route* route) {
  if (route == nullptr || route->Ordinal >= routes_.size()) return *unmatched_;
  return *routes_[route->Ordinal];
}

metrics::Counter& HttpMetrics::byStatus(PerRoute& r, int status) {
  // Status 404 uses slot 304; the clamp keeps the index within 0 to 899.
  const size_t at = static_cast<size_t>(
      std::clamp(status, kFirstStatus, kFirstStatus + kStatuses - 1) - kFirstStatus);
  metrics::Counter* c = r.ByStatus[at].load(std::memory_order_acquire);
  if (c != nullptr) return *c;
  const std::string code = std::to_string(status);
  c = &requests_.WithLabels({std::string_view(r.Label), std::string_view(code)});
  // Threads that find the slot empty together each look the series up. Release pairs with the
  // acquire load above, so a thread that sees the pointer also sees the counter behind it.
  r.ByStatus[at].store(c, std::memory_order_release);
  return *c;
}

void HttpMetrics::Answered(const Router::Route* route, int status,
                           std::chrono::nanoseconds latency) {
  PerRoute& r = of(route);
  byStatus(r, status).Increment();
  r.Duration->ObserveDuration(latency);
}

void HttpMetrics::Refused(int status) { byStatus(*unmatched_, status).Increment(); }

}  // namespace veltra::platform::http::internal
