// web-redis's GET /metrics end to end: the text promtool accepts, and the
// requests, logins and store commands it counts.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/storage/redis/testing/redis_server.h"
#include "veltra/tests/e2e/harness.h"
#include "veltra/tests/e2e/service_test.h"

namespace veltra::examples::web {
namespace {

using e2e::Process;
using e2e::Response;
using storage::redis::testing::FreePort;
using storage::redis::testing::RedisServer;

// Each test boots its own Redis and a web-redis child wired to it, drives the service with
// one-shot HTTP requests, and then compares the scraped counters with exactly the requests it
// sent. The fixture's start() must run first, since it sets the port the requests go to. The
// scraped text takes two paths: whole into promtool for its format, and series by series through
// Sample for the numbers.
constexpr int kTimeoutMs = 10'000;

// A POST always gets a body, even an empty one, so Request adds Content-Length; other methods
// ignore `form`. A missing answer becomes status 0, which fails the status checks instead of
// throwing.
Response Http(int port, std::string_view method, std::string_view target,
              std::string_view token = {}, std::string_view form = {}) {
  e2e::Headers headers = {{"Connection", "close"}};
  if (!token.empty()) headers.emplace_back("token", token);
  std::optional<std::string_view> body;
  if (method == "POST") {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    body = form;
  }
  return e2e::Request(port, method, target, headers, body).value_or(Response{});
}

// The value of `series` (name and labels as written) in `text`, or -1.
double Sample(const std::string& text, const std::string& series) {
  // The added newline lets a series on the very first line match too. Anchoring on newline and
  // trailing space keeps a longer name or a HELP line from matching.
  const std::string all = "\n" + text;
  const size_t pos = all.find("\n" + series + " ");
  if (pos == std::string::npos) return -1;
  // The 2 skips the newline and the space: for "veltra_logins_total" (19 characters) the number
  // starts at pos + 21.
  return std::stod(all.substr(pos + series.size() + 2));
}

// What `promtool check metrics` says of `text` (its output, then its exit
// status).
std::string Promtool(const std::string& text) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("veltra-metrics-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // promtool reads it.
  std::ofstream(file) << text;
  const std::string command = "promtool check metrics < " + file.string() + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  std::filesystem::remove(file);
  // Any complaint precedes the exit status, so a caller comparing with "exit 0" also demands
  // silence. A promtool killed by a signal gives "exit -1".
  return out + "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

class WebRedisMetricsTest : public testing::Test {
 protected:
  // ASSERT_* returns only from this helper, so tests wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void start(std::vector<std::string> args) {
    auto redis = RedisServer::Start();
    ASSERT_TRUE(redis) << redis.error().Text();
    redis_ = std::move(*redis);
    port_ = FreePort();
    args.insert(args.begin(), {"--port", std::to_string(port_), "--redis",
                               "127.0.0.1:" + std::to_string(redis_->Port())});
    service_ = std::make_unique<Process>(WEB_REDIS_BINARY, args,
                                         std::vector<std::string>{"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(service_->WaitListening(port_, kTimeoutMs)) << service_->Stderr();
  }

  // Declared before service_ and so destroyed after it: the service is killed while its Redis
  // still exists.
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<Process> service_;
  int port_ = 0;
};

TEST_F(WebRedisMetricsTest, CountsByRouteAndStatusInTextPromtoolAccepts) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const Response login = Http(port_, "POST", "/login", {}, "user_id=1000");
  ASSERT_EQ(login.Status, 200) << login.Body;
  const std::string token = e2e::TokenOf(login.Body);
  EXPECT_EQ(Http(port_, "GET", "/check", token).Status, 200);
  EXPECT_EQ(Http(port_, "GET", "/check", "not-a-token").Status, 401);
  EXPECT_EQ(Http(port_, "GET", "/check", token).Status, 200);
  EXPECT_EQ(Http(port_, "GET", "/api/kickout/1000").Status, 404);  // a POST route
  EXPECT_EQ(Http(port_, "GET", "/no/such/route").Status, 404);
  // User 2000 never logged in, yet the call counts as a kickout, and the token of 1000 is not the
  // target.
  EXPECT_EQ(Http(port_, "POST", "/api/kickout/2000", token).Status, 200);

  const Response m = Http(port_, "GET", "/metrics");
  ASSERT_EQ(m.Status, 200);
  EXPECT_EQ(m.Header("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(Promtool(m.Body), "exit 0");
  // Wants of 0 also prove the series is present, because Sample gives -1 for a missing one. The
  // two 404s above share route "unmatched", and /check's duration count is 2 + 1 = 3.
  struct Case {
    const char* Series;
    double Want;
  } cases[] = {
      {R"(veltra_http_requests_total{route="/login",status="200"})", 1},
      {R"(veltra_http_requests_total{route="/check",status="200"})", 2},
      {R"(veltra_http_requests_total{route="/check",status="401"})", 1},
      {R"(veltra_http_requests_total{route="/api/kickout/:user_id",status="200"})", 1},
      {R"(veltra_http_requests_total{route="unmatched",status="404"})", 2},
      {R"(veltra_http_request_duration_seconds_count{route="/check"})", 3},
      {R"(veltra_http_request_duration_seconds_bucket{route="/login",le="+Inf"})", 1},
      {"veltra_logins_total", 1},
      {"veltra_kickouts_total", 1},
      {"veltra_logouts_total", 0},
      {"veltra_server_busy_total", 0},
      {"veltra_store_pool_queue_depth", 0},
      {"veltra_log_lines_dropped_total", 0},
      {R"(veltra_store_errors_total{kind="unavailable"})", 0},
      {"veltra_store_reconnects_total", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Sample(m.Body, c.Series), c.Want) << c.Series;
  // The scrape's own connection is open while the answer is made, hence at least 1.
  EXPECT_GE(Sample(m.Body, "veltra_http_connections_open"), 1);
  // A login is a few commands, a check one: at least one round trip each.
  EXPECT_GE(Sample(m.Body, "veltra_store_commands_total"), 5);
  EXPECT_GE(Sample(m.Body, "veltra_store_round_trip_seconds_count"), 5);
  // The version varies by build, so only the label's start and the value after the closing brace
  // are checked.
  const size_t info = m.Body.find("\nveltra_build_info{version=\"");
  ASSERT_NE(info, std::string::npos) << m.Body;
  EXPECT_TRUE(m.Body.substr(m.Body.find('}', info)).starts_with("} 1\n"));
  // Neither credentials nor raw unmatched paths may turn into label values.
  EXPECT_EQ(m.Body.find(token), std::string::npos);
  EXPECT_EQ(m.Body.find("no/such"), std::string::npos);
}

TEST_F(WebRedisMetricsTest, OffLeavesNoRoute) {
  ASSERT_NO_FATAL_FAILURE(start({"--metrics", "off"}));
  EXPECT_EQ(Http(port_, "GET", "/metrics").Status, 404);
  // A working login shows that the 404 comes from the absent route, not from a broken service.
  EXPECT_EQ(Http(port_, "POST", "/login", {}, "user_id=1000").Status, 200);
}

}  // namespace
}  // namespace veltra::examples::web
