/*
 * Checks the authentication middleware from the outside: requests go through a real engine,
 * manager and in-memory store, and the tests look at the status, the body, how often later
 * handlers ran and what the middleware stored. The fixture logs users in directly through the
 * manager, then sends the resulting token in a header, a bearer value or the query. One test
 * speaks over a loopback connection, because keeping a context past its request needs a connection
 * that is reused; the others call Engine::Serve. Store failures come from a FailingStore wrapped
 * round the memory store, set up by the test that needs them.
 */
#include "veltra/integrations/web/plugin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/core/adapter/testing/failing_store.h"
#include "veltra/core/context/context.h"
#include "veltra/platform/http/engine.h"
#include "veltra/platform/http/testing/loopback_client.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::integrations::web {
namespace {

namespace http = platform::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Compared byte for byte with the answer of the default refusal, so a change of key order or
// wording there fails these tests.
constexpr const char* kRefusal = R"({"code":401,"message":"未登录"})";

class PluginTest : public testing::Test {
 protected:
  // Order matters in the group: the counter is added after the authentication middleware, so it
  // moves only when that middleware lets a request through. A refusal therefore shows as both
  // counters staying at 0.
  PluginTest() {
    cfg_ = core::config::DefaultConfig();
    cfg_->TokenName = "token";
    mgr_ = core::manager::NewManager(storage::memory::NewStorage(), cfg_);
    auto plugin = NewPlugin(mgr_);
    engine_ = http::Engine::New();
    http::RouterGroup api = engine_->Group("/api");
    api.Use(plugin->AuthMiddleware());
    api.Use([this](http::Context&) { ++afterMiddleware_; });
    api.GET("/user", [this](http::Context& c) {
      ++handlerRuns_;
      const std::any* v = c.Get(kContextKey);
      // A failed ASSERT inside this lambda returns from the lambda only; the test goes on and
      // fails again on the missing answer.
      ASSERT_NE(v, nullptr);
      auto vc = std::any_cast<std::shared_ptr<core::context::VeltraContext>>(*v);
      ASSERT_NE(vc, nullptr);
      EXPECT_EQ(vc->GetManager(), mgr_);
      // The placeholder keeps a failed id lookup apart from an empty storedId_, which means the
      // handler never got this far.
      storedId_ = vc->GetLoginID().value_or("<none>");
      c.JSON(200, {{"ok", "yes"}});
    });
    // The plugin lives on in its handlers only.
  }
  // The body runs before the members are destroyed, so the manager is still whole while it is
  // waited for.
  ~PluginTest() override { mgr_->WaitIdle(); }

  // Sets no method: the request's default has to match the GET routes.
  http::Response get(std::string target, Headers headers = {}, std::string body = "") {
    http::Request r;
    r.Target = std::move(target);
    r.Headers = std::move(headers);
    r.Body = std::move(body);
    return engine_->Serve(r);
  }
  // A failed login gives an empty token, which the middleware refuses like a missing one, so the
  // failure surfaces in the status check of a test that expects 200.
  std::string loginToken(std::string_view id) { return mgr_->Login(id).value_or(""); }

  std::shared_ptr<core::config::Config> cfg_;
  std::shared_ptr<core::manager::Manager> mgr_;
  std::shared_ptr<http::Engine> engine_;
  int afterMiddleware_ = 0, handlerRuns_ = 0;
  std::string storedId_;
};

using Connection = platform::http::testing::LoopbackClient;

// A handler that keeps the request's VeltraContext gets the same answers from
// it after the chain has ended and while the connection serves the next
// client's request, and after the connection has closed.
TEST_F(PluginTest, KeptContextOutlivesItsRequestOnAKeptAliveConnection) {
  // Guards both vectors, which the handler fills while the engine serves and the test body reads
  // later.
  std::mutex mu;
  std::vector<std::shared_ptr<core::context::VeltraContext>> kept;
  std::vector<std::string> seenInSecond;
  http::RouterGroup keep = engine_->Group("/keep");
  keep.Use(NewPlugin(mgr_)->AuthMiddleware());
  keep.GET("/it", [&](http::Context& c) {
    auto vc = std::any_cast<std::shared_ptr<core::context::VeltraContext>>(*c.Get(kContextKey));
    std::lock_guard lock(mu);
    // While the second request runs, the first one's context still reads
    // the first token.
    for (const auto& k : kept) seenInSecond.push_back(k->GetTokenValue());
    // Pushed after the loop, so a request never sees its own context: the first run records
    // nothing, the second records one token. This copy also raises the owners of the bound
    // contexts from two (the middleware's guard and the request's store) to three, which makes the
    // guard keep a copy when it detaches.
    kept.push_back(vc);
    c.JSON(200, {{"ok", "yes"}});
  });
  // Port 0 lets the system choose a free port, so parallel runs do not collide.
  auto port = engine_->Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Text();
  const std::string first = loginToken("1000"), second = loginToken("2000");
  {
    Connection conn(*port);
    ASSERT_TRUE(conn.Connected());
    // Both requests go out in one write, so the second is already waiting when the first ends. It
    // carries a different token in a header plus an unrelated bearer value; the header named by
    // TokenName must win, whatever its letter case.
    ASSERT_TRUE(conn.Send("GET /keep/it?token=" + first + " HTTP/1.1\r\nHost: x\r\n\r\n" +
                          "GET /keep/it HTTP/1.1\r\nHost: x\r\nToken: " + second +
                          "\r\nAuthorization: Bearer other\r\n\r\n"));
    EXPECT_NE(conn.ReadResponse().find(" 200 "), std::string::npos);
    EXPECT_NE(conn.ReadResponse().find(" 200 "), std::string::npos);
  }
  // The client's connection is closed and the engine stopped before the checks, so the kept
  // contexts can answer only from their copies.
  engine_->Stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(seenInSecond, std::vector<std::string>{first});
  EXPECT_EQ(kept[0]->GetTokenValue(), first);
  EXPECT_EQ(kept[0]->GetLoginID().value_or("<none>"), "1000");
  EXPECT_TRUE(kept[0]->IsLogin());
  EXPECT_EQ(kept[1]->GetTokenValue(), second);
  EXPECT_EQ(kept[1]->GetLoginID().value_or("<none>"), "2000");
  // Readable because the guard copies "Authorization" besides the configured token name; the
  // lower-case spelling shows that the copy, too, ignores letter case.
  EXPECT_EQ(kept[1]->Request().GetHeader("authorization"), "Bearer other");
  EXPECT_EQ(kept[1]->Request().GetPath(), "/keep/it");
  EXPECT_EQ(kept[1]->Request().GetHeader("Host"), "");  // not copied
  // The copy holds the token, not the verdict: IsLogin asks the manager again, so a later logout
  // shows through a context kept from before it.
  ASSERT_TRUE(mgr_->LogoutByToken(first).has_value());
  EXPECT_FALSE(kept[0]->IsLogin());
}

TEST_F(PluginTest, RefusesWithoutLiveTokenAndStopsTheChain) {
  const std::string loggedOut = loginToken("gone");
  ASSERT_TRUE(mgr_->LogoutByToken(loggedOut));
  const std::string kicked = loginToken("kicked");
  ASSERT_TRUE(mgr_->Kickout("kicked"));
  // In order: no token, one never issued, one logged out, one kicked out, and an Authorization
  // value of another scheme. The answer must not tell them apart.
  const Headers cases[] = {
      {},
      {{"token", "never-issued"}},
      {{"token", loggedOut}},
      {{"token", kicked}},
      {{"Authorization", "Basic dXNlcjpwYXNz"}},
  };
  for (const Headers& h : cases) {
    http::Response r = get("/api/user", h);
    EXPECT_EQ(r.Status, 401);
    EXPECT_EQ(r.Body, kRefusal);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
  // The counters cover all five requests together, so a single one let through would show here.
  EXPECT_EQ(afterMiddleware_, 0);
  EXPECT_EQ(handlerRuns_, 0);
}

// The token is live and body reading is switched on in the configuration, so the 401 can come only
// from where the token was put.
TEST_F(PluginTest, TokenInTheBodyIsNeverFound) {
  cfg_->IsReadBody = true;
  const std::string token = loginToken("1000");
  http::Response r =
      get("/api/user", {{"Content-Type", "application/x-www-form-urlencoded"}}, "token=" + token);
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(handlerRuns_, 0);
}

TEST_F(PluginTest, LiveTokenRunsTheRestWithTheContextStored) {
  const std::string token = loginToken("1000");
  for (const Headers& h :
       {Headers{{"token", token}}, Headers{{"Authorization", "Bearer " + token}}}) {
    // Cleared so that the second round cannot pass on the id left by the first.
    storedId_.clear();
    http::Response r = get("/api/user", h);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, R"({"ok":"yes"})");
    EXPECT_EQ(storedId_, "1000");
  }
  http::Response q = get("/api/user?token=" + token);
  EXPECT_EQ(q.Status, 200);
  // Two rounds of the loop and the query request make three.
  EXPECT_EQ(afterMiddleware_, 3);
  EXPECT_EQ(handlerRuns_, 3);
}

TEST_F(PluginTest, EachAuthMiddlewareCallGivesAHandlerOfTheSamePlugin) {
  auto plugin = NewPlugin(mgr_);
  http::Handler a = plugin->AuthMiddleware(), b = plugin->AuthMiddleware();
  // A weak pointer watches the plugin without keeping it alive; once the local pointer is reset,
  // only the handlers' own shared pointers can.
  std::weak_ptr<Plugin> weak = plugin;
  plugin.reset();
  EXPECT_FALSE(weak.expired());  // kept alive by its handlers
  const std::string token = loginToken("u");
  for (const http::Handler& h : {a, b}) {
    // Each handler gets its own engine and count, so the refused request followed by the accepted
    // one must leave exactly 1.
    auto engine = http::Engine::New();
    int runs = 0;
    engine->Use(h);
    engine->GET("/a", [&](http::Context&) { ++runs; });
    http::Request req;
    req.Target = "/a";
    EXPECT_EQ(engine->Serve(req).Status, 401);
    req.Headers = {{"token", token}};
    EXPECT_EQ(engine->Serve(req).Status, 200);
    EXPECT_EQ(runs, 1);
  }
}

TEST_F(PluginTest, StoreThatCannotAnswerGives503NotA401) {
  // Reads of token records cannot be answered, as a network store's while
  // its server is down.
  using core::adapter::testing::FailingStore;
  auto store = std::make_shared<FailingStore>(storage::memory::NewStorage());
  // Fails lookups under the token records' prefix only, so the login below still works. Were its
  // token empty, the first request would get 401 and not the expected 503.
  store->FailOn(FailingStore::Op::kLookup, "veltra:token:",
                base::Error(base::ErrorCode::kUnavailable, "storage unavailable: test"));
  auto mgr = core::manager::NewManager(store, cfg_);
  const std::string token = mgr->Login("1000").value_or("");
  auto engine = http::Engine::New();
  int runs = 0;
  engine->Use(NewPlugin(mgr)->AuthMiddleware());
  engine->GET("/a", [&](http::Context&) { ++runs; });
  http::Request req;
  req.Target = "/a";
  req.Headers = {{"token", token}};
  const http::Response r = engine->Serve(req);
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, R"({"error":"storage unavailable"})");
  EXPECT_EQ(runs, 0);
  req.Headers.clear();  // no token: no read, the usual 401
  EXPECT_EQ(engine->Serve(req).Status, 401);
}

TEST_F(PluginTest, LetThroughWithTheLoginIDItRead) {
  const std::string token = loginToken("1000");
  auto engine = http::Engine::New();
  // Stays empty when the handler did not run or found nothing stored, which an empty login id
  // would not show.
  std::optional<CheckedLogin> seen;
  engine->Use(NewPlugin(mgr_)->AuthMiddleware());
  engine->GET("/a", [&](http::Context& c) {
    const std::any* v = c.Get(kCheckedKey);
    if (v != nullptr) seen = std::any_cast<CheckedLogin>(*v);
  });
  http::Request req;
  req.Target = "/a";
  req.Headers = {{"Authorization", "Bearer " + token}};
  EXPECT_EQ(engine->Serve(req).Status, 200);
  ASSERT_TRUE(seen);
  // The stored token is the bare one, without the "Bearer " prefix it was sent with.
  EXPECT_EQ(seen->Token, token);
  EXPECT_EQ(seen->LoginID, "1000");
}

// The application's own answers to a refused request, from both forms of
// the middleware: what the hook writes goes out and the chain still stops;
// a hook that writes nothing, or throws, leaves the default answer, never a
// 200 with the route not run.
TEST_F(PluginTest, RefusalHookWritesTheApplicationsAnswers) {
  using core::adapter::testing::FailingStore;
  using Outcome = core::manager::TokenCheck::Outcome;
  auto store = std::make_shared<FailingStore>(storage::memory::NewStorage());
  auto mgr = core::manager::NewManager(store, cfg_);
  const std::string token = mgr->Login("1000").value_or("");
  // The text names an address on purpose, so that the body check further down can prove it never
  // reaches the client.
  const base::Error down(base::ErrorCode::kUnavailable, "storage unavailable: 10.0.0.7:6379");

  using Hook = std::function<void(http::Context&, const core::manager::TokenCheck&)>;
  const Hook ownShape = [](http::Context& c, const core::manager::TokenCheck& check) {
    if (check.State == Outcome::kStoreError) {
      c.SetHeader("Retry-After", "5");
      c.JSON(503, {{"fehler", "Dienst nicht verfügbar"}});
    } else {
      c.JSON(401, {{"fehler", "nicht angemeldet"}});
    }
  };
  // An empty RetryAfter means the header must be absent. The nullptr of the last row becomes an
  // empty std::function, which the plugin treats as no hook at all.
  const struct {
    const char* Name;
    Hook OnRefused;
    bool StoreDown;
    int Status;
    std::string Body;
    std::string RetryAfter;
  } cases[] = {
      {"own 401", ownShape, false, 401, R"({"fehler":"nicht angemeldet"})", ""},
      {"own 503", ownShape, true, 503, R"({"fehler":"Dienst nicht verfügbar"})", "5"},
      {"writes nothing", [](http::Context&, const core::manager::TokenCheck&) {}, false, 401,
       kRefusal, ""},
      {"writes nothing, store down", [](http::Context&, const core::manager::TokenCheck&) {}, true,
       503, R"({"error":"storage unavailable"})", ""},
      {"throws",
       [](http::Context&, const core::manager::TokenCheck&) { throw std::runtime_error("x"); },
       false, 401, kRefusal, ""},
      {"unset", nullptr, true, 503, R"({"error":"storage unavailable"})", ""},
  };
  for (const auto& c : cases) {
    // One plugin serves both forms of the middleware, so the six rows give twelve runs.
    auto plugin = NewPlugin(mgr, {.OnRefused = c.OnRefused});
    for (bool deferring : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (deferring ? ", deferring" : ""));
      // Lifts the failure left by an earlier run before this row decides whether it wants one.
      store->Heal();
      if (c.StoreDown) store->FailOn(FailingStore::Op::kLookup, "veltra:token:", down);
      auto engine = http::Engine::New();
      int runs = 0;
      engine->Use(deferring ? plugin->DeferringAuthMiddleware() : plugin->AuthMiddleware());
      engine->GET("/a", [&](http::Context&) { ++runs; });
      http::Request req;
      req.Target = "/a";
      // With the store down even a live token must be refused, with 503; with it healthy, an
      // unknown token is needed to get a refusal.
      req.Headers = {{"token", c.StoreDown ? token : "never-issued"}};
      const http::Response r = engine->Serve(req);
      EXPECT_EQ(r.Status, c.Status);
      EXPECT_EQ(r.Body, c.Body);
      EXPECT_EQ(r.Header("Retry-After"), c.RetryAfter);
      EXPECT_EQ(r.Body.find("10.0.0.7"), std::string::npos);
      EXPECT_EQ(runs, 0);
    }
  }
  // The last row leaves the store failing, and the live token below needs its record read.
  store->Heal();
  // A live token still goes through a plugin with a hook.
  auto engine = http::Engine::New();
  engine->Use(NewPlugin(mgr, {.OnRefused = ownShape})->AuthMiddleware());
  engine->GET("/a", [](http::Context& c) { c.JSON(200, {{"ok", "yes"}}); });
  http::Request req;
  req.Target = "/a";
  req.Headers = {{"token", token}};
  EXPECT_EQ(engine->Serve(req).Status, 200);
  // This manager is local to the test; the fixture's destructor waits only for its own.
  mgr->WaitIdle();
}

}  // namespace
}  // namespace veltra::integrations::web
