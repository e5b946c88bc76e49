// Counters, gauges and histograms for a service to expose, and their text in
// the Prometheus exposition format (version 0.0.4).
//
//   auto registry = std::make_shared<metrics::Registry>();
//   metrics::Counter& logins = registry->AddCounter("app_logins_total", "Logins.");
//   auto& requests = registry->CounterFamily("app_requests_total", "Requests.", {"route"});
//   metrics::Counter& users = requests.WithLabels({"/users"});
//   logins.Increment();                        // no lock, from any thread
//   std::string text = registry->Text();       // what GET /metrics answers
//
// Updating a metric takes no lock: each metric keeps one cell per shard, a
// thread updates the cell of its own shard (threads are spread over the
// shards as they first update anything) and a read adds the cells up.
// Looking up a series by its label values takes the family's lock: callers
// on a hot path look a series up once and keep the reference, which stays
// valid as long as the registry.
//
// Names are checked when a family is made: a metric name matches
// [a-zA-Z_:][a-zA-Z0-9_:]*, a label name [a-zA-Z_][a-zA-Z0-9_]* and does not
// begin with "__"; a histogram has no label "le". A bad name, or a name made
// again with another kind, help, label names or buckets, throws base::Fault.
// Made again alike, it is the same family: two parts of a program that count
// the same thing share its series.
#ifndef VELTRA_PLATFORM_METRICS_METRICS_H_
#define VELTRA_PLATFORM_METRICS_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::platform::metrics {

// The Content-Type of the text Registry::Text writes.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4";

// The cells of every metric: threads share them only beyond this many.
inline constexpr size_t kShards = 16;

// The most buckets a histogram has (its upper bounds, +Inf not counted).
inline constexpr size_t kMaxBuckets = 24;

// The most series (label value combinations) one family holds; a lookup of
// one more throws base::Fault. Label values must come from a bounded set
// (route patterns, status codes, kinds), never from a client's text.
inline constexpr size_t kMaxSeries = 4096;

// Upper bounds in seconds for request and round-trip durations: 50 µs to
// 10 s.
inline constexpr std::array<double, 17> kDurationBuckets = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,    0.1,    0.25,    0.5,    1,     2.5,    5,     10};

namespace internal {

// The shard of the calling thread, in [0, kShards).
size_t ThisShard() noexcept;

struct alignas(64) Cell {
  std::atomic<uint64_t> N{0};
};

}  // namespace internal

// A count that only goes up.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Increment(uint64_t n = 1) noexcept {
    cells_[internal::ThisShard()].N.fetch_add(n, std::memory_order_relaxed);
  }

  // The sum of every increment so far.
  uint64_t Value() const noexcept;

 private:
  std::array<internal::Cell, kShards> cells_;
};

// A value that goes up and down (connections open, say), kept as the sum of
// the changes made to it.
class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Add(int64_t n) noexcept {
    // Two's complement: the cells wrap, their sum is exact.
    cells_[internal::ThisShard()].N.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  void Increment() noexcept { Add(1); }
  void Decrement() noexcept { Add(-1); }

  int64_t Value() const noexcept;

 private:
  std::array<internal::Cell, kShards> cells_;
};

// Observations counted into buckets by upper bound, with their sum.
class Histogram {
 public:
  // `bounds`: strictly increasing finite upper bounds, 1 to kMaxBuckets of
  // them (else base::Fault); a last bucket (+Inf) takes the rest.
  explicit Histogram(std::span<const double> bounds);
  ~Histogram();
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Counts `value` into the first bucket whose bound is >= it. NaN is
  // counted in +Inf and added to the sum.
  void Observe(double value) noexcept;
  // Observe in seconds.
  void ObserveDuration(std::chrono::nanoseconds d) noexcept {
    Observe(static_cast<double>(d.count()) * 1e-9);
  }

  struct Snapshot {
    std::vector<uint64_t> Cumulative;  // per bound, then +Inf (== Count)
    uint64_t Count = 0;
    double Sum = 0;
  };
  // The buckets as the exposition shows them: each the observations at or
  // below its bound.
  Snapshot Collect() const;

  std::span<const double> Bounds() const { return bounds_; }

 private:
  struct Shard;
  std::vector<double> bounds_;
  std::unique_ptr<Shard[]> shards_;
};

class Registry;

namespace internal {
struct FamilyState;
}  // namespace internal

// The series of one metric name, one per combination of label values.
template <typename Metric>
class Family {
 public:
  // The series of `values` (one per label name, in the family's order; a
  // wrong number throws base::Fault), made on first use. Takes the
  // family's lock: look it up once and keep the reference.
  Metric& WithLabels(std::initializer_list<std::string_view> values) {
    return WithLabels(std::span<const std::string_view>(values.begin(), values.size()));
  }
  Metric& WithLabels(std::span<const std::string_view> values);

 private:
  friend class Registry;
  explicit Family(internal::FamilyState* state) : state_(state) {}
  internal::FamilyState* state_;
};

template <>
Counter& Family<Counter>::WithLabels(std::span<const std::string_view> values);
template <>
Gauge& Family<Gauge>::WithLabels(std::span<const std::string_view> values);
template <>
Histogram& Family<Histogram>::WithLabels(std::span<const std::string_view> values);

// Keeps a series whose value a function gives (Registry::AddCounterFunction)
// in its registry; the series goes with the last Hook that holds it.
class Hook {
 public:
  Hook() = default;
  Hook(Hook&& other) noexcept;
  Hook& operator=(Hook&& other) noexcept;
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;
  ~Hook();

  // Removes the function now; the hook then holds nothing.
  void Reset();

 private:
  friend class Registry;
  Hook(std::shared_ptr<internal::FamilyState> family, uint64_t id)
      : family_(std::move(family)), id_(id) {}
  std::shared_ptr<internal::FamilyState> family_;
  uint64_t id_ = 0;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The family `name`, made on first use (see the top of this file for the
  // faults). `help` is one line of text (a line break in it is escaped).
  Family<Counter>& CounterFamily(std::string_view name, std::string_view help,
                                 std::vector<std::string> labelNames);
  Family<Gauge>& GaugeFamily(std::string_view name, std::string_view help,
                             std::vector<std::string> labelNames);
  Family<Histogram>& HistogramFamily(std::string_view name, std::string_view help,
                                     std::span<const double> bounds,
                                     std::vector<std::string> labelNames);

  // The one series of a family without labels.
  Counter& AddCounter(std::string_view name, std::string_view help);
  Gauge& AddGauge(std::string_view name, std::string_view help);
  Histogram& AddHistogram(std::string_view name, std::string_view help,
                          std::span<const double> bounds);

  // A series of the family `name` (a counter or a gauge family, made on
  // first use with `labelNames`) whose value `read` gives at each Text,
  // with `labelValues`. Several functions with the same label values show
  // as one series, their sum (two stores in one process, say). `read` runs
  // under the family's lock, on the thread that calls Text: it must be
  // quick, must not block and must not use this registry. The series stays
  // until the returned Hook goes.
  [[nodiscard]] Hook AddCounterFunction(std::string_view name, std::string_view help,
                                        std::vector<std::string> labelNames,
                                        std::vector<std::string> labelValues,
                                        std::function<double()> read);
  [[nodiscard]] Hook AddGaugeFunction(std::string_view name, std::string_view help,
                                      std::vector<std::string> labelNames,
                                      std::vector<std::string> labelValues,
                                      std::function<double()> read);

  // Every family, by name, in the text exposition format 0.0.4 (one HELP
  // and one TYPE line each, then its series in the order they were made).
  // A family without series is left out.
  void WriteText(std::string& out) const;
  std::string Text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Appends `value` as the exposition format writes a sample value: the
// shortest text that reads back as it, "+Inf", "-Inf" or "NaN".
void AppendValue(std::string& out, double value);

// Appends `value` as a label value: '\\', '"' and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value);

}  // namespace veltra::platform::metrics

#endif  // VELTRA_PLATFORM_METRICS_METRICS_H_
