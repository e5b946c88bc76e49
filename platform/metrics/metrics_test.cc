/*
 * Checks the metrics library through its public interface: the exact exposition text, bucket
 * counting, the refusal of bad or conflicting families, the lifetime of computed series and totals
 * under concurrent updates. Most tests build a Registry of their own, so names can recur between
 * them without clashing. They drive metrics through the references or hooks they get back, then
 * compare either the rendered text or the values read from the metric itself.
 */
#include "veltra/platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "veltra/base/error.h"

namespace veltra::platform::metrics {
namespace {

TEST(MetricsTextTest, WritesEveryKindInTheExpositionFormat) {
  Registry r;
  r.AddCounter("app_logins_total", "Logins made.").Increment(3);
  // The families are made in another order than the one expected below, which is by name. The two
  // series of this family, though, appear in the order of their first lookup.
  auto& requests = r.CounterFamily("app_requests_total", "Requests.", {"route", "status"});
  requests.WithLabels({"/api/kickout/:user_id", "200"}).Increment();
  requests.WithLabels({"/check", "401"}).Increment(2);
  requests.WithLabels({"/api/kickout/:user_id", "200"}).Increment();  // the same series
  Gauge& open = r.AddGauge("app_connections_open", "Connections open now.");
  open.Add(5);
  open.Decrement();
  const double bounds[] = {0.001, 0.01, 1};
  // The help text holds a line feed and a backslash, and both must come out escaped to keep HELP
  // on one line.
  Histogram& h = r.AddHistogram("app_duration_seconds", "How long.\nIn seconds \\ wall.", bounds);
  h.Observe(0.0005);
  h.Observe(0.001);  // on a bound: in that bucket
  h.Observe(0.5);
  h.Observe(7);
  // The gauge is 5 - 1 = 4. Of the four observations two are at or below 0.001, none lies between
  // 0.001 and 0.01, one falls in the bucket up to 1 and one only in +Inf, giving 2, 2, 3, 4. Their
  // sum is 0.0005 + 0.001 + 0.5 + 7 = 7.5015.
  EXPECT_EQ(r.Text(),
            "# HELP app_connections_open Connections open now.\n"
            "# TYPE app_connections_open gauge\n"
            "app_connections_open 4\n"
            "# HELP app_duration_seconds How long.\\nIn seconds \\\\ wall.\n"
            "# TYPE app_duration_seconds histogram\n"
            "app_duration_seconds_bucket{le=\"0.001\"} 2\n"
            "app_duration_seconds_bucket{le=\"0.01\"} 2\n"
            "app_duration_seconds_bucket{le=\"1\"} 3\n"
            "app_duration_seconds_bucket{le=\"+Inf\"} 4\n"
            "app_duration_seconds_sum 7.5015\n"
            "app_duration_seconds_count 4\n"
            "# HELP app_logins_total Logins made.\n"
            "# TYPE app_logins_total counter\n"
            "app_logins_total 3\n"
            "# HELP app_requests_total Requests.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/api/kickout/:user_id\",status=\"200\"} 2\n"
            "app_requests_total{route=\"/check\",status=\"401\"} 2\n");
}

TEST(MetricsTextTest, EscapesLabelValuesAndLabelsHistograms) {
  Registry r;
  // The value contains all three characters that need escaping: a backslash, a double quote and a
  // line feed.
  r.CounterFamily("x_total", "X.", {"v"}).WithLabels({"a\\b\"c\nd"}).Increment();
  const double bounds[] = {0.5};
  // 1 is above the only bound, so the 0.5 bucket must show 0 and +Inf 1, with le placed after the
  // family's own label.
  r.HistogramFamily("y_seconds", "Y.", bounds, {"route"}).WithLabels({"/a"}).Observe(1);
  const std::string text = r.Text();
  EXPECT_NE(text.find("x_total{v=\"a\\\\b\\\"c\\nd\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("y_seconds_bucket{route=\"/a\",le=\"0.5\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("y_seconds_bucket{route=\"/a\",le=\"+Inf\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("y_seconds_count{route=\"/a\"} 1\n"), std::string::npos) << text;
}

// The finite cases show that the shorter notation wins: 1e-05 takes fewer characters than 0.00001,
// while 42 stays in plain digits.
TEST(MetricsTextTest, SampleValues) {
  struct Case {
    double Value;
    const char* Text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {0.25, "0.25"},
      {1e-05, "1e-05"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendValue(out, c.Value);
    EXPECT_EQ(out, c.Text);
  }
}

TEST(MetricsHistogramTest, BucketsByUpperBound) {
  const double bounds[] = {1, 2, 4};
  Histogram h(bounds);
  // -3 and 1 go to the first bucket, 1.5 and 2 to the second, 4 to the third, and 4.0001, 1e9 and
  // NaN to +Inf. Counts of 2, 2, 1, 3 accumulate to 2, 4, 5, 8.
  for (double v : {-3.0, 1.0, 1.5, 2.0, 4.0, 4.0001, 1e9, std::nan("")}) h.Observe(v);
  const Histogram::Snapshot s = h.Collect();
  EXPECT_EQ(s.Cumulative, (std::vector<uint64_t>{2, 4, 5, 8}));
  EXPECT_EQ(s.Count, 8u);
  EXPECT_TRUE(std::isnan(s.Sum));  // NaN joins the sum as well

  Histogram d(kDurationBuckets);
  // 80 µs lies between the first two bounds, so it is missing at index 0 and counted from index 1
  // on. 20 s exceeds the last bound of 10 s, so the last finite bucket stays at 1 while Count is
  // 2.
  d.ObserveDuration(std::chrono::microseconds(80));
  d.ObserveDuration(std::chrono::seconds(20));
  const Histogram::Snapshot ds = d.Collect();
  EXPECT_EQ(ds.Cumulative[0], 0u);  // 50 µs
  EXPECT_EQ(ds.Cumulative[1], 1u);  // 100 µs
  EXPECT_EQ(ds.Cumulative[kDurationBuckets.size() - 1], 1u);
  EXPECT_EQ(ds.Count, 2u);
  // Compared with a tolerance, as the conversion from nanoseconds and the addition both round.
  EXPECT_DOUBLE_EQ(ds.Sum, 20.00008);
}

TEST(MetricsRegistryTest, RefusesBadNamesAndUnlikeFamilies) {
  Registry r;
  const double bounds[] = {1};
  const double unordered[] = {2, 1};
  r.CounterFamily("a_total", "A.", {"x"});
  EXPECT_NO_THROW(r.CounterFamily("a_total", "A.", {"x"}));  // alike: the same family
  EXPECT_THROW(r.CounterFamily("a_total", "A.", {"y"}), base::Fault);
  EXPECT_THROW(r.GaugeFamily("a_total", "A.", {"x"}), base::Fault);
  EXPECT_THROW(r.CounterFamily("a_total", "Other help.", {"x"}), base::Fault);
  EXPECT_THROW(r.CounterFamily("1a", "A.", {}), base::Fault);
  EXPECT_THROW(r.CounterFamily("a-b", "A.", {}), base::Fault);
  EXPECT_THROW(r.CounterFamily("", "A.", {}), base::Fault);
  EXPECT_THROW(r.CounterFamily("b_total", "B.", {"__x"}), base::Fault);
  // A colon is refused in a label name but accepted in a metric name, as the ns:a_total case below
  // shows.
  EXPECT_THROW(r.CounterFamily("b_total", "B.", {"a:b"}), base::Fault);
  EXPECT_THROW(r.HistogramFamily("h", "H.", bounds, {"le"}), base::Fault);
  EXPECT_THROW(r.HistogramFamily("h", "H.", unordered, {}), base::Fault);
  // No bounds at all are refused too, although +Inf alone could take the observations.
  EXPECT_THROW(r.HistogramFamily("h", "H.", {}, {}), base::Fault);
  EXPECT_THROW(r.CounterFamily("a_total", "A.", {"x"}).WithLabels({"1", "2"}), base::Fault);
  EXPECT_NO_THROW(r.CounterFamily("ns:a_total", "A.", {}));
  EXPECT_EQ(r.Text().find("b_total"), std::string::npos);  // nothing made of refused families
}

TEST(MetricsRegistryTest, FunctionSeriesLiveAsLongAsTheirHooks) {
  Registry r;
  double queued = 3;
  // The function reads `queued` by reference at each scrape, so the later change to 10 shows
  // without another call to the registry. `queued` is declared before the hook and so outlives it.
  Hook a = r.AddCounterFunction("r_total", "R.", {"outcome"}, {"queued"}, [&] { return queued; });
  Hook b = r.AddCounterFunction("r_total", "R.", {"outcome"}, {"queued"}, [] { return 4.0; });
  Hook c = r.AddGaugeFunction("depth", "D.", {}, {}, [] { return 2.0; });
  // Both functions have the same label values and show as one series, 3 + 4 = 7. Once b is reset
  // only the first remains, and it then gives 10.
  EXPECT_NE(r.Text().find("r_total{outcome=\"queued\"} 7\n"), std::string::npos) << r.Text();
  queued = 10;
  b.Reset();
  EXPECT_NE(r.Text().find("r_total{outcome=\"queued\"} 10\n"), std::string::npos) << r.Text();
  { Hook moved = std::move(a); }
  // Assigning an empty hook removes the function c held. The one of `a` went when `moved` left its
  // scope, so no function is left in either family.
  c = Hook();
  EXPECT_EQ(r.Text(), "");  // no series left, so no family shown
  // r_total shows nothing now but is still registered as a counter, so its name cannot be taken
  // for a gauge.
  EXPECT_THROW((void)r.AddGaugeFunction("r_total", "R.", {"outcome"}, {"x"}, [] { return 1.0; }),
               base::Fault);
  // Makes the stored series with no labels, which the function added next would have to share;
  // that mix is refused.
  r.AddCounter("stored_total", "S.");
  EXPECT_THROW((void)r.AddCounterFunction("stored_total", "S.", {}, {}, [] { return 1.0; }),
               base::Fault);
}

TEST(MetricsRegistryTest, BoundsTheSeriesOfAFamily) {
  Registry r;
  auto& f = r.CounterFamily("many_total", "M.", {"n"});
  // Fills the family with "0" to "4095". A lookup alone makes the series; no increment is needed.
  for (size_t i = 0; i < kMaxSeries; ++i) f.WithLabels({std::to_string(i)});
  EXPECT_THROW(f.WithLabels({"one more"}), base::Fault);
  EXPECT_NO_THROW(f.WithLabels({"7"}));  // an existing one is still found
}

// Each expected total is exact, so a single lost update in a shared cell would fail the test.
TEST(MetricsConcurrencyTest, IncrementsFromManyThreadsAddUp) {
  Registry r;
  Counter& c = r.AddCounter("c_total", "C.");
  Gauge& g = r.AddGauge("g", "G.");
  const double bounds[] = {1, 10};
  Histogram& h = r.AddHistogram("h", "H.", bounds);
  auto& family = r.CounterFamily("f_total", "F.", {"t"});
  constexpr int kThreads = 24;  // more than the shards: some threads share cells
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All threads race to make just two series. If the same labels could yield two counters, the
      // increments of one would be missing from the sum at the end.
      Counter& mine = family.WithLabels({t % 2 == 0 ? "even" : "odd"});
      for (int i = 0; i < kEach; ++i) {
        c.Increment();
        g.Add(i % 2 == 0 ? 3 : -1);
        h.Observe(i % 3 == 0 ? 0.5 : 5);
        mine.Increment();
        if (i % 1000 == 0) (void)r.Text();  // a scrape meanwhile
      }
    });
  }
  // Joining first makes every update visible to the relaxed reads below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(g.Value(), int64_t{kThreads} * kEach);  // (+3 - 1) every two
  const Histogram::Snapshot s = h.Collect();
  EXPECT_EQ(s.Count, uint64_t{kThreads} * kEach);
  // i % 3 == 0 holds for (20000 + 2) / 3 = 6667 values of i from 0 to 19999, rounding up because 0
  // is among them. Each of those observes 0.5, which falls under the bound 1.
  EXPECT_EQ(s.Cumulative[0], uint64_t{kThreads} * ((kEach + 2) / 3));
  EXPECT_EQ(family.WithLabels({"even"}).Value() + family.WithLabels({"odd"}).Value(),
            uint64_t{kThreads} * kEach);
}

}  // namespace
}  // namespace veltra::platform::metrics
