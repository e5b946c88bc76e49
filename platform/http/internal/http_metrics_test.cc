// What an engine with Options::Metrics counts, through Engine::Serve (the
// connection-level counts are tested with the server, server_test.cc).
#include "veltra/platform/http/internal/http_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "veltra/platform/http/engine.h"
#include "veltra/platform/http/metrics_handler.h"
#include "veltra/platform/metrics/metrics.h"

namespace veltra::platform::http {
namespace {

// The value of the series `series` (name and labels as written) in `text`,
// or -1 when it is not there.
double Sample(const std::string& text, const std::string& series) {
  // The newline ties the match to the start of a line and the space to the end of the series, so a
  // longer name with the same beginning does not match. Text gets a newline in front so that its
  // first line can match too. That shifts positions by one, hence the -1: for text "a 5" and
  // series "a", pos is 0, at.size() is 3 and the value starts at index 2.
  const std::string at = "\n" + series + " ";
  const size_t pos = ("\n" + text).find(at);
  if (pos == std::string::npos) return -1;
  return std::stod(text.substr(pos + at.size() - 1));
}

class HttpMetricsTest : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = Engine::New(Options{.Metrics = registry_});
    // The status depends on the token header, so one route can fill two status series.
    engine_->GET("/check",
                 [](Context& c) { c.Data(c.Header("token").empty() ? 401 : 200, "", ""); });
    engine_->POST("/api/kickout/:user_id", [](Context& c) { c.Data(200, "", ""); });
    engine_->GET("/api/kickout/:user_id", [](Context& c) { c.Data(405, "", ""); });
    engine_->GET("/late", [](Context& c) {
      // The handler returns while the request is still deferred. Serve waits for Complete, so
      // get() returns only after the detached thread has written the 202.
      std::thread([done = c.Defer()]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the store's round trip
        done.GetContext().Data(202, "", "");
        std::move(done).Complete();
      }).detach();
    });
  }

  Response get(std::string target, std::string method = "GET",
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.Method = std::move(method);
    r.Target = std::move(target);
    r.Headers = std::move(headers);
    return engine_->Serve(r);
  }

  // Member initializers run before SetUp, and each test gets a new fixture, so its counts start at
  // zero.
  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  std::shared_ptr<Engine> engine_;
};

TEST_F(HttpMetricsTest, CountsAnswersByRoutePatternAndStatus) {
  get("/check", "GET", {{"token", "t"}});
  get("/check");
  get("/check");
  get("/api/kickout/1000", "POST");
  get("/api/kickout/%E4%B8%AD", "POST");
  get("/api/kickout/x");  // the same pattern with another method: one series
  get("/late");
  // None of these matches a route: among them are a trailing slash on a known path and an empty
  // user_id. Together they make the 4 expected under "unmatched" with status 404.
  for (const char* stray : {"/nope", "/check/", "/%2e%2e/etc/passwd", "/api/kickout/"}) {
    EXPECT_EQ(get(stray).Status, 404) << stray;
  }
  // This target is refused before routing, so it is counted but not timed: "unmatched" has 4 + 1
  // answers but only 4 durations.
  EXPECT_EQ(get("not-a-path").Status, 400);

  const std::string text = registry_->Text();
  // Durations are kept by pattern alone, so the two POSTs and the GET to kickout add up to 3
  // although their statuses differ. A wanted 0 still requires the series to be present, as Sample
  // gives -1 for a missing one.
  struct Case {
    const char* Series;
    double Want;
  } cases[] = {
      {R"(veltra_http_requests_total{route="/check",status="200"})", 1},
      {R"(veltra_http_requests_total{route="/check",status="401"})", 2},
      {R"(veltra_http_requests_total{route="/api/kickout/:user_id",status="200"})", 2},
      {R"(veltra_http_requests_total{route="/api/kickout/:user_id",status="405"})", 1},
      {R"(veltra_http_requests_total{route="/late",status="202"})", 1},
      {R"(veltra_http_requests_total{route="unmatched",status="404"})", 4},
      {R"(veltra_http_requests_total{route="unmatched",status="400"})", 1},
      {R"(veltra_http_request_duration_seconds_count{route="/check"})", 3},
      {R"(veltra_http_request_duration_seconds_count{route="/api/kickout/:user_id"})", 3},
      {R"(veltra_http_request_duration_seconds_count{route="unmatched"})", 4},
      // The deferred answer is timed to its completion.
      {R"(veltra_http_request_duration_seconds_bucket{route="/late",le="0.01"})", 0},
      {R"(veltra_http_request_duration_seconds_count{route="/late"})", 1},
      {"veltra_http_connections_open", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Sample(text, c.Series), c.Want) << c.Series << "\n" << text;
  // Text chosen by the client, from a stray path or a parameter's value, must not end up in a
  // label.
  EXPECT_EQ(text.find("passwd"), std::string::npos);
  EXPECT_EQ(text.find("kickout/1000"), std::string::npos);
}

TEST_F(HttpMetricsTest, TheHandlerAnswersTheRegistrysText) {
  engine_->GET("/metrics", MetricsHandler(registry_));
  get("/check");
  Response first = get("/metrics");
  EXPECT_EQ(first.Status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(Sample(first.Body, R"(veltra_http_requests_total{route="/check",status="401"})"), 1);
  // A scrape is counted once its answer is taken: the next one shows it.
  EXPECT_EQ(Sample(first.Body, R"(veltra_http_requests_total{route="/metrics",status="200"})"), -1);
  // This text shows 1 rather than 2, because it is rendered before its own answer is counted.
  Response second = get("/metrics");
  EXPECT_EQ(Sample(second.Body, R"(veltra_http_requests_total{route="/metrics",status="200"})"), 1);
}

}  // namespace
}  // namespace veltra::platform::http
