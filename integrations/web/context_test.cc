/*
 * Checks the live side of WebContext by sending requests through an in-process engine, with no
 * network. Each test describes a request, runs a callback on the WebContext inside the handler,
 * and compares what the callback copied out or what the answer holds. The last test goes one layer
 * up and runs the core's token lookup over the same kind of request.
 */
#include "veltra/integrations/web/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "veltra/core/context/context.h"
#include "veltra/platform/http/engine.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::integrations::web {
namespace {

namespace http = platform::http;
using testing::HasSubstr;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Serves `req` in process on GET /t, running `fn` over the request's
// WebContext.
http::Response Serve(http::Request req, const std::function<void(WebContext&)>& fn) {
  auto engine = http::Engine::New();
  // Registered under the request's own method, so a POST request reaches the handler too. The
  // WebContext lives only as long as the handler call, so callbacks copy results into variables of
  // the test.
  engine->Handle(req.Method, "/t", [&](http::Context& c) {
    WebContext w(c);
    fn(w);
  });
  return engine->Serve(req);
}

// Leaves the method at the Request default; a test that needs another one sets it afterwards.
http::Request Req(std::string target, Headers headers = {}) {
  http::Request r;
  r.Target = std::move(target);
  r.Headers = std::move(headers);
  return r;
}

TEST(WebContext, HeaderLookup) {
  struct Case {
    Headers Sent;
    const char* Name;
    const char* Want;
  } cases[] = {
      {{{"token", "A"}}, "token", "A"}, {{{"TOKEN", "A"}}, "token", "A"},
      {{{"Token", "A"}}, "TOKEN", "A"}, {{{"token", "A"}, {"token", "B"}}, "token", "A"},
      {{{"other", "A"}}, "token", ""},  {{}, "token", ""},
  };
  for (const Case& c : cases) {
    // Some cases expect "", so an empty start value would let them pass even if the handler never
    // ran.
    std::string got = "<not run>";
    Serve(Req("/t", c.Sent), [&](WebContext& w) { got = w.GetHeader(c.Name); });
    EXPECT_EQ(got, c.Want) << c.Name;
  }
}

// Decoding happens once, after the split: "a+b" gives a space, while "a%2Bb" gives a plus that
// stays a plus. A name without '=' and one with nothing after it both read as "", the same as an
// absent name.
TEST(WebContext, QueryLookup) {
  struct Case {
    const char* Target;
    const char* Want;
  } cases[] = {
      {"/t?token=A", "A"},
      {"/t?token=a+b", "a b"},
      {"/t?token=a%2Bb", "a+b"},
      {"/t?token=%E7%94%A8", "用"},
      {"/t?token=A&token=B", "A"},
      {"/t?token=%zz&token=B", "B"},  // a malformed pair is skipped
      {"/t?token", ""},
      {"/t?token=", ""},
      {"/t?x=1", ""},
      {"/t", ""},
  };
  for (const Case& c : cases) {
    std::string got = "<not run>";
    Serve(Req(c.Target), [&](WebContext& w) { got = w.GetQuery("token"); });
    EXPECT_EQ(got, c.Want) << c.Target;
  }
}

// Covers the search order as well as decoding: a second Cookie header is searched when the first
// lacks the name, and within one header the earlier pair wins. Quotes around a value are dropped,
// and a value that does not decode reads as "".
TEST(WebContext, CookieLookup) {
  struct Case {
    Headers Sent;
    const char* Name;
    const char* Want;
  } cases[] = {
      {{{"Cookie", "token=ab"}}, "token", "ab"},
      {{{"Cookie", "token=a%2Bb"}}, "token", "a+b"},
      {{{"Cookie", "token=a+b"}}, "token", "a b"},
      {{{"Cookie", "token=\"ab\""}}, "token", "ab"},
      {{{"Cookie", "x=1; token=ab"}}, "token", "ab"},
      {{{"Cookie", "x=1"}, {"Cookie", "token=second"}}, "token", "second"},
      {{{"Cookie", "token=first; token=second"}}, "token", "first"},
      {{{"Cookie", "token=%zz"}}, "token", ""},
      {{{"Cookie", "Token=ab"}}, "token", ""},  // cookie names are case-sensitive
      {{{"Cookie", "token=ab"}}, "", ""},
      {{}, "token", ""},
  };
  for (const Case& c : cases) {
    std::string got = "<not run>";
    Serve(Req("/t", c.Sent), [&](WebContext& w) { got = w.GetCookie(c.Name); });
    EXPECT_EQ(got, c.Want) << testing::PrintToString(c.Sent);
  }
}

TEST(WebContext, RequestFactsAndValues) {
  http::Request req = Req("/t?q=1");
  req.Method = "POST";
  req.RemoteIp = "10.1.2.3";
  std::string method, path, ip;
  bool stored = false, seenByEngine = false;
  Serve(req, [&](WebContext& w) {
    method = w.GetMethod();
    path = w.GetPath();
    ip = w.GetClientIP();
    EXPECT_EQ(w.Get("k"), nullptr);
    w.Set("k", 42);
    const std::any* v = w.Get("k");
    // The null test must come before the cast, which dereferences the pointer; any_cast also needs
    // the exact stored type, here int.
    stored = v != nullptr && std::any_cast<int>(*v) == 42;
    // Setting the same key again replaces both the value and its type, from int to string.
    w.Set("k", std::string("again"));
    seenByEngine = std::any_cast<std::string>(*w.Get("k")) == "again";
  });
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(path, "/t");
  EXPECT_EQ(ip, "10.1.2.3");
  EXPECT_TRUE(stored);
  EXPECT_TRUE(seenByEngine);
}

TEST(WebContext, AnswerHeadersAndCookies) {
  http::Response r = Serve(Req("/t"), [&](WebContext& w) {
    w.SetHeader("X-Test", "one");
    // The second call replaces the first header value, whereas the two SetCookie calls below each
    // add a header of their own.
    w.SetHeader("X-Test", "two");
    w.SetCookie("token", "a+b c", 3600, "/", "example.com", true, true);
    w.SetCookie("gone", "", -1, "", "", false, false);
  });
  EXPECT_EQ(r.Header("X-Test"), "two");
  std::vector<std::string> cookies;
  // Walks the whole list because both cookies share one header name; they are expected in the
  // order they were set.
  for (const auto& [k, v] : r.Headers) {
    if (k == "Set-Cookie") cookies.push_back(v);
  }
  // An ASSERT, since the lines below index into the vector.
  ASSERT_EQ(cookies.size(), 2u);
  // The value is escaped as a query component, '+' to "%2B" and space to '+', which is the reverse
  // of what GetCookie decodes.
  EXPECT_THAT(cookies[0], testing::StartsWith("token=a%2Bb+c"));
  EXPECT_THAT(cookies[0], HasSubstr("; Path=/"));
  EXPECT_THAT(cookies[0], HasSubstr("; Domain=example.com"));
  EXPECT_THAT(cookies[0], HasSubstr("; Max-Age=3600"));
  EXPECT_THAT(cookies[0], HasSubstr("; HttpOnly"));
  EXPECT_THAT(cookies[0], HasSubstr("; Secure"));
  // Compared whole: a negative maxAge is sent as Max-Age=0, and an empty path or domain and the
  // false flags add no attribute.
  EXPECT_EQ(cookies[1], "gone=; Max-Age=0");
}

// The token lookup of the core over real requests: header names in any
// case, cookie values decoded as query components.
TEST(WebContext, TokenLookupThroughTheEngine) {
  auto cfg = core::config::DefaultConfig();
  cfg->TokenName = "token";
  auto mgr = core::manager::NewManager(storage::memory::NewStorage(), cfg);
  // The fifth case has cookie reading off, so the query's "a b" is found and cookie C is not used.
  // In the last, "%zz" does not decode, the cookie counts as absent, and the query's Q is the
  // result.
  struct Case {
    bool ReadCookie;
    std::string Target;
    Headers Sent;
    const char* Want;
  } cases[] = {
      {false, "/t", {{"TOKEN", "A"}}, "A"},
      {false, "/t", {{"AUTHORIZATION", "Bearer B"}}, "B"},
      {true, "/t", {{"Cookie", "token=a%2Bb"}}, "a+b"},
      {true, "/t", {{"Cookie", "token=a+b"}}, "a b"},
      {false, "/t?token=a+b", {{"Cookie", "token=C"}}, "a b"},
      {true, "/t?token=Q", {{"Cookie", "token=%zz"}}, "Q"},
  };
  for (const Case& c : cases) {
    // Changed on the config the manager was built with, so one manager serves all the cases.
    cfg->IsReadCookie = c.ReadCookie;
    std::string got = "<not run>";
    Serve(Req(c.Target, c.Sent),
          [&](WebContext& w) { got = core::context::NewContext(w, mgr)->GetTokenValue(); });
    EXPECT_EQ(got, c.Want) << c.Target << " " << testing::PrintToString(c.Sent);
  }
}

}  // namespace
}  // namespace veltra::integrations::web
