/*
 * Checks routing, the order of handler chains and the engine's own answers through Engine::Serve,
 * so no socket is opened. Most of the order checks use Step, whose handlers append their names to
 * a shared trace that is then compared with the expected sequence. Routes and middleware are added
 * before the first request of each engine, and the order of those calls is itself what several
 * tests examine.
 */
#include "veltra/platform/http/engine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/platform/http/middleware.h"
#include "veltra/platform/log/log.h"

namespace veltra::platform::http {
namespace {

// A handler that records its name in `trace` and optionally goes on with
// Next() or aborts.
Handler Step(std::vector<std::string>& trace, std::string name, bool next = false,
             bool abort = false) {
  // The handler keeps a reference to trace, so the vector must outlive each request served with
  // it, while name and the flags are copied. Abort comes before Next so that a step with both
  // flags shows Next running nothing yet still returning to record "-after".
  return [&trace, name, next, abort](Context& c) {
    trace.push_back(name);
    if (abort) c.Abort();
    if (next) {
      c.Next();
      trace.push_back(name + "-after");
    }
  };
}

TEST(EngineTest, ChainRunsEngineThenGroupThenRouteHandlers) {
  struct Case {
    const char* Name;
    bool EngineNext, GroupNext, GroupAbort;
    std::vector<std::string> Want;
  };
  // In the third case the engine step calls Next, the group step records itself and aborts, and
  // control returns to the engine step. The route is skipped, but "engine-after" is still
  // recorded.
  const Case cases[] = {
      {"next wraps the rest",
       true,
       true,
       false,
       {"engine", "group", "route", "group-after", "engine-after"}},
      {"without next the chain still goes on", false, false, false, {"engine", "group", "route"}},
      {"abort stops later handlers", true, false, true, {"engine", "group", "engine-after"}},
      {"abort before next: next runs nothing",
       false,
       true,
       true,
       {"engine", "group", "group-after"}},
  };
  for (const Case& c : cases) {
    // A fresh trace and engine for each case keep one case's middleware and records out of the
    // next.
    std::vector<std::string> trace;
    auto engine = Engine::New();
    engine->Use(Step(trace, "engine", c.EngineNext));
    RouterGroup api = engine->Group("/api", {Step(trace, "group", c.GroupNext, c.GroupAbort)});
    api.GET("/user", Step(trace, "route"));
    engine->Serve(Request{.Target = "/api/user"});
    EXPECT_EQ(trace, c.Want) << c.Name;
  }
}

TEST(EngineTest, MiddlewareReachesOnlyRoutesAddedAfterIt) {
  std::vector<std::string> trace;
  auto engine = Engine::New();
  RouterGroup api = engine->Group("/api");
  // This route copies the group's chain while it is still empty, so the "auth" step added next
  // never runs for it.
  api.GET("/early", Step(trace, "early"));
  api.Use(Step(trace, "auth"));
  api.GET("/late", Step(trace, "late"));
  // The nested group is made after "auth" was added and inherits it. Neither "v1" nor "x" has a
  // leading slash, so joining must supply both to reach "/api/v1/x".
  RouterGroup nested = api.Group("v1");
  nested.GET("x", Step(trace, "x"));

  engine->Serve(Request{.Target = "/api/early"});
  engine->Serve(Request{.Target = "/api/late"});
  engine->Serve(Request{.Target = "/api/v1/x"});
  EXPECT_EQ(trace, (std::vector<std::string>{"early", "auth", "late", "auth", "x"}));
  EXPECT_EQ(nested.BasePath(), "/api/v1");
}

TEST(EngineTest, UnmatchedRequestsRunEngineMiddlewareThenAnswer404) {
  std::vector<std::string> trace;
  auto engine = Engine::New();
  engine->POST("/login", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  engine->Use(Step(trace, "mw"));  // added after the route, still runs for 404s
  engine->Group("/api", {Step(trace, "group-only")}).GET("/user", [](Context&) {});

  // The path exists only for POST, so a known path with another method must be answered like an
  // unknown one, with 404.
  for (const char* method : {"GET", "HEAD", "OPTIONS", "PUT"}) {
    Response r = engine->Serve(Request{.Method = method, .Target = "/login"});
    EXPECT_EQ(r.Status, 404) << method;
    EXPECT_EQ(r.Body, "404 page not found") << method;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain") << method;
  }
  EXPECT_EQ(engine->Serve(Request{.Target = "/nowhere"}).Status, 404);
  EXPECT_EQ(engine->Serve(Request{.Method = "POST", .Target = "/login"}).Status, 200);
  // Four mismatched methods and one unknown path give five records. The successful POST adds none,
  // because its route was registered before the middleware.
  EXPECT_EQ(trace, std::vector<std::string>(5, "mw"));
}

TEST(EngineTest, MiddlewareAnswerReplacesThe404) {
  auto engine = Engine::New();
  engine->Use([](Context& c) {
    c.JSON(401, {{"code", int64_t{401}}});
    // Abort keeps the chain from going on to the engine's closing 404 handler.
    c.Abort();
  });
  Response r = engine->Serve(Request{.Target = "/nowhere"});
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Body, R"({"code":401})");
}

TEST(EngineTest, BadTargetIs400) {
  auto engine = Engine::New();
  bool ran = false;
  engine->GET("/a/:x", [&](Context&) { ran = true; });
  // The targets cover forms that do not start with a slash, broken or cut-off percent escapes, and
  // raw bytes that a path may not hold unescaped.
  for (const char* target :
       {"a/b", "http://host/a/b", "*", "/a/%zz", "/a/%4", "/a/b%", "/a/\xff", "/a/b\x01",
        "/a/b\x7f", "/a/<b>", "/a/{b}", "/a/b\\c", "/a/b#c", "/a/b c", "/a/\"b\""}) {
    EXPECT_EQ(engine->Serve(Request{.Target = target}).Status, 400) << target;
  }
  // The flag is checked once after the loop, so a handler run by any of the refused targets would
  // show here.
  EXPECT_FALSE(ran);
  // Every byte a path may hold unescaped routes.
  EXPECT_EQ(engine->Serve(Request{.Target = "/a/-._~!$&'()*+,;=:@%FF"}).Status, 200);
  // Neither a bad escape nor raw bytes in the query stop the path from
  // routing.
  ran = false;
  // The path "/a/b" is valid by itself, so the malformed escape and raw bytes after the question
  // mark must not lead to a 400.
  EXPECT_EQ(engine->Serve(Request{.Target = "/a/b?q=%zz&r=1&s=\xff{|}"}).Status, 200);
  EXPECT_TRUE(ran);
}

TEST(EngineTest, ExceptionWithoutRecoveryPropagatesFromServe) {
  auto engine = Engine::New();
  engine->GET("/boom", [](Context&) { throw std::runtime_error("boom"); });
  // Serve catches the exception only to wait for a deferred request, then rethrows it unchanged.
  EXPECT_THROW(engine->Serve(Request{.Target = "/boom"}), std::runtime_error);
}

TEST(EngineTest, DefaultHasLoggerAndRecoveryFirst) {
  auto engine = Engine::Default();
  engine->GET("/boom", [](Context&) { throw std::runtime_error("boom"); });
  // Capturing has to begin before the request, since the logger's line is looked for in standard
  // output.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Response r = engine->Serve(Request{.Target = "/boom?token=abc"});
  // The log has to be flushed before the captured text is taken, or the line might not be in it
  // yet.
  EXPECT_TRUE(log::Flush());
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.Status, 500);
  // The logger saw the recovery's answer: it runs outside it.
  EXPECT_NE(out.find("| 500 |"), std::string::npos) << out;
  // The quote directly after "/boom" shows that the logged path leaves out the query string.
  EXPECT_NE(out.find("GET \"/boom\""), std::string::npos) << out;
}

TEST(EngineTest, JoinsGroupPaths) {
  auto engine = Engine::New();
  std::vector<std::string> seen;
  // FullPath gives the registered pattern, so the final comparison checks the joined paths
  // themselves as well as the fact that they route.
  auto record = [&](Context& c) { seen.emplace_back(c.FullPath()); };
  engine->Group("/api/").GET("/a", record);
  engine->Group("api2").GET("b", record);
  // An empty route path registers the group's own path, without a trailing slash.
  engine->Group("/api3").GET("", record);
  engine->GET("/", record);
  for (const char* t : {"/api/a", "/api2/b", "/api3", "/"}) {
    EXPECT_EQ(engine->Serve(Request{.Target = t}).Status, 200) << t;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/api/a", "/api2/b", "/api3", "/"}));
}

}  // namespace
}  // namespace veltra::platform::http
