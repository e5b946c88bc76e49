// The demo service from the outside: the real binary on port 8080, spoken to
// over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "veltra/tests/e2e/harness.h"
#include "veltra/tests/e2e/service_test.h"

namespace veltra::e2e {
namespace {

// Drives the running service over HTTP and compares its answers with exact expected values. Most
// tests get a token from a login, pass it to the check, user, kick-out or logout route, and then
// learn what changed from a later check, because the action routes answer with the same success
// message whether or not a session was ended. Helpers at the top split console output and validate
// token shape, while the fixture adds one comparison for status, body and content type. Tests
// share the service's port and login state, so a test that depends on a particular token logs in
// for it first.
constexpr const char* kJson = "application/json; charset=utf-8";

using testing::MatchesRegex;

// "YYYY/MM/DD HH:MM:SS " in front of every console line.
constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Keeps only text that ends in a newline, so a line still being written is dropped: "a\nb" gives
// just "a", and empty input gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Accepts only the lowercase 8-4-4-4-12 form; uppercase hex digits fail.
bool IsUuid4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison catches both errors: a missing dash at a group boundary and a stray dash
    // inside a group.
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
  // the variant bits 10xx leave only 8, 9, a or b. The length check above keeps both indexes in
  // range.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

class WebSimple : public ServiceTest {
 protected:
  // Compares the body as text, not as parsed JSON, so key order and spacing are part of the
  // contract. The EXPECT macros let the calling test go on after a mismatch, and the body is
  // printed because it usually names the reason.
  static void expectAnswer(const Response& r, int status, const std::string& body,
                           const char* type = kJson) {
    EXPECT_EQ(r.Status, status) << r.Body;
    EXPECT_EQ(r.Body, body);
    EXPECT_EQ(r.Header("Content-Type"), type) << r.Body;
  }
};

TEST_F(WebSimple, WritesTheTwoStartUpLines) {
  const std::vector<std::string> lines = Lines(service_->Stderr());
  // Stops the test before lines[0] and lines[1] are indexed; further output after these two lines
  // is allowed.
  ASSERT_GE(lines.size(), 2u) << service_->Stderr();
  // MatchesRegex must match the whole line, so trailing text would fail too. The counts and
  // brackets in kStamp need a full regex engine, not GoogleTest's reduced built-in syntax.
  EXPECT_THAT(lines[0], MatchesRegex(std::string(kStamp) + "服务器启动在端口: 8080"));
  EXPECT_THAT(lines[1],
              MatchesRegex(std::string(kStamp) +
                           "示例: curl -X POST http://localhost:8080/login -d 'user_id=1000'"));
}

TEST_F(WebSimple, LoginAndCheck) {
  Response login = postForm("/login", "user_id=1000");
  ASSERT_EQ(login.Status, 200);
  EXPECT_EQ(login.Header("Content-Type"), kJson);
  const std::string token = TokenOf(login.Body);
  EXPECT_TRUE(IsUuid4(token)) << login.Body;
  // The token differs on each run, so the expected body is rebuilt around the extracted one; this
  // still pins the rest of the answer.
  EXPECT_EQ(login.Body, R"({"message":"登录成功","token":")" + token + "\"}");

  expectAnswer(check(token), 200, R"({"login_id":"1000","message":"已登录"})");
  // Header names are case-insensitive in HTTP, so TOKEN must work like token.
  expectAnswer(get("/check", {{"TOKEN", token}}), 200, R"({"login_id":"1000","message":"已登录"})");
}

TEST_F(WebSimple, LoginReadsOnlyFormBodies) {
  const std::string required = R"({"error":"user_id is required"})";
  // Body is optional so that a case can tell "no body" from an empty one. The first case has the
  // right content type and an empty body, leaving the query as the only possible source of the id,
  // and it must not count.
  struct Case {
    const char* Name;
    std::string Target;
    Headers Sent;
    std::optional<std::string_view> Body;
  } cases[] = {
      {"query only",
       "/login?user_id=1000",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       ""},
      {"JSON body", "/login", {{"Content-Type", "application/json"}}, R"({"user_id":"1000"})"},
      {"empty field",
       "/login",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "user_id="},
      {"other field",
       "/login",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "uid=1000"},
      {"no body", "/login", {}, std::nullopt},
      {"form without content type", "/login", {}, "user_id=1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    expectAnswer(must(Request(kPort, "POST", c.Target, c.Sent, c.Body)), 400, required);
  }
}

TEST_F(WebSimple, MultipartAndRepeatedFields) {
  // Two parts carry the same field name; the check below expects mp-user, so the first one wins.
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\nmp-user\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\nsecond\r\n--XyZ--\r\n";
  Response r = post("/login", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
  ASSERT_EQ(r.Status, 200) << r.Body;
  const std::string token = TokenOf(r.Body);
  expectAnswer(check(token), 200, R"({"login_id":"mp-user","message":"已登录"})");

  // The same first-wins rule for a urlencoded body.
  const std::string first = TokenOf(postForm("/login", "user_id=first&user_id=second").Body);
  expectAnswer(check(first), 200, R"({"login_id":"first","message":"已登录"})");
}

TEST_F(WebSimple, LoginIDsAreWrittenInTheOneJsonForm) {
  struct Case {
    std::string Id;
    std::string Json;
  } cases[] = {
      {"a<b>&c\u2028\u2029", R"(a\u003cb\u003e\u0026c\u2028\u2029)"},
      {"用户一", "用户一"},
      {"x\xEF\xBF\xBDy", "x\xEF\xBF\xBDy"},  // U+FFFD (bytes that are not UTF-8 get 400)
      {"q\"\\/\t", R"(q\"\\/\t)"},
      {"a b+c", "a b+c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Json);
    const std::string token = login(c.Id);
    ASSERT_FALSE(token.empty());
    expectAnswer(check(token), 200, R"({"login_id":")" + c.Json + R"(","message":"已登录"})");
    // The id appears twice here, after "User " and alone, and both places must use the same
    // escaping.
    expectAnswer(get("/api/user", {{"token", token}}), 200,
                 R"({"name":"User )" + c.Json + R"(","user_id":")" + c.Json + "\"}");
  }
}

TEST_F(WebSimple, CheckAndLogoutErrors) {
  const std::string required = R"({"error":"token is required"})";
  expectAnswer(get("/check"), 400, required);
  // An empty token header counts as missing (400), unlike an unknown token, which gets 401 on the
  // next line.
  expectAnswer(check(""), 400, required);
  expectAnswer(check("never-issued"), 401, R"({"error":"未登录"})");
  // The token is live, so the 400 answers below can only come from where it was sent.
  const std::string token = login("2000");
  // Only the "token" header counts on the public routes.
  expectAnswer(get("/check", {{"Authorization", "Bearer " + token}}), 400, required);
  expectAnswer(get("/check?token=" + token), 400, required);
  expectAnswer(post("/logout", {{"Authorization", token}}), 400, required);
  expectAnswer(post("/logout"), 400, required);

  // Logout answers 200 for a token that was never issued and again for one already logged out.
  // Only the check that turns to 401 shows that the session really ended.
  expectAnswer(post("/logout", {{"token", "never-issued"}}), 200, R"({"message":"登出成功"})");
  expectAnswer(post("/logout", {{"token", token}}), 200, R"({"message":"登出成功"})");
  expectAnswer(check(token), 401, R"({"error":"未登录"})");
  expectAnswer(post("/logout", {{"token", token}}), 200, R"({"message":"登出成功"})");
}

TEST_F(WebSimple, UnknownRoutesAre404) {
  // Known paths with the wrong method get 404, not 405, and a trailing slash makes a different
  // path.
  struct Case {
    const char* Method;
    const char* Target;
  } cases[] = {
      {"GET", "/login"},     {"GET", "/nowhere"},       {"POST", "/check"},
      {"GET", "/logout"},    {"GET", "/api/kickout/1"}, {"GET", "/check/"},
      {"OPTIONS", "/login"}, {"PUT", "/login"},         {"DELETE", "/api/user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Target);
    expectAnswer(must(Request(kPort, c.Method, c.Target)), 404, "404 page not found", "text/plain");
  }
  // HEAD is not served by the GET route; only status and type are compared, as a HEAD answer
  // carries no body.
  Response head = must(Request(kPort, "HEAD", "/check"));
  EXPECT_EQ(head.Status, 404);
  EXPECT_EQ(head.Header("Content-Type"), "text/plain");
  // A live token does not make an unknown /api path exist.
  const std::string token = login("404-user");
  EXPECT_EQ(get("/api/unknown", {{"token", token}}).Status, 404);
}

TEST_F(WebSimple, ProtectedRoutesNeedALiveToken) {
  const std::string token = login("1000");
  // A second session that acts as witness: it must still be live after the refused kick-outs at
  // the end.
  const std::string victim = login("victim");
  expectAnswer(get("/api/user"), 401, kNotLoggedIn);
  expectAnswer(get("/api/user", {{"token", "never-issued"}}), 401, kNotLoggedIn);
  // The scheme must be exactly "Bearer" and one space: lowercase and a doubled space are both
  // refused, though the token is live.
  expectAnswer(get("/api/user", {{"Authorization", "bearer " + token}}), 401, kNotLoggedIn);
  expectAnswer(get("/api/user", {{"Authorization", "Bearer  " + token}}), 401, kNotLoggedIn);
  // The query token is live and would be accepted alone, but an Authorization header that holds no
  // live token is not rescued by it.
  expectAnswer(get("/api/user?token=" + token, {{"Authorization", "Basic dXNlcjpwYXNz"}}), 401,
               kNotLoggedIn);
  expectAnswer(get("/api/user", {{"Cookie", "token=" + token}}), 401, kNotLoggedIn);
  // An unregistered method answers 404 rather than 401, even without an accepted token.
  expectAnswer(
      post("/api/user", {{"Content-Type", "application/x-www-form-urlencoded"}}, "token=" + token),
      404, "404 page not found", "text/plain");

  // The kick-out handler does not run for a refused request.
  expectAnswer(post("/api/kickout/victim"), 401, kNotLoggedIn);
  expectAnswer(post("/api/kickout/victim", {{"token", "never-issued"}}), 401, kNotLoggedIn);
  expectAnswer(check(victim), 200, R"({"login_id":"victim","message":"已登录"})");
}

// Two steps read the token differently. The access check takes it from the token header,
// Authorization (with or without "Bearer ") or the query, but the handler looks up the id from the
// token header alone. The other two sources therefore give 200 with an empty id.
TEST_F(WebSimple, UserHandlerReadsOnlyTheTokenHeader) {
  const std::string token = login("1000");
  const std::string identity = R"({"name":"User 1000","user_id":"1000"})";
  const std::string anonymous = R"({"name":"User ","user_id":""})";
  expectAnswer(get("/api/user", {{"token", token}}), 200, identity);
  // A live token header takes precedence over a bad Authorization value.
  expectAnswer(get("/api/user", {{"Token", token}, {"Authorization", "Bearer nope"}}), 200,
               identity);
  expectAnswer(get("/api/user", {{"Authorization", "Bearer " + token}}), 200, anonymous);
  expectAnswer(get("/api/user", {{"Authorization", token}}), 200, anonymous);
  expectAnswer(get("/api/user?token=" + token), 200, anonymous);
}

TEST_F(WebSimple, KickoutRevokesOnlyTheLatestToken) {
  // The caller's own session, separate from the account being kicked out. The two logins for 3000
  // coexist, and the kick-out ends only the second.
  const std::string live = login("1000");
  const std::string first = login("3000");
  const std::string second = login("3000");
  expectAnswer(post("/api/kickout/3000", {{"token", live}}), 200, R"({"message":"踢人成功"})");
  expectAnswer(check(second), 401, R"({"error":"未登录"})");
  expectAnswer(check(first), 200, R"({"login_id":"3000","message":"已登录"})");

  // An id without a login also gets the success message, and the older 3000 token stays live.
  expectAnswer(post("/api/kickout/never-seen", {{"token", live}}), 200,
               R"({"message":"踢人成功"})");
  expectAnswer(check(first), 200, R"({"login_id":"3000","message":"已登录"})");

  // The path segment is URL-decoded, an encoded "/" included.
  for (const char* id : {"a/b", "x y", "用户"}) {
    SCOPED_TRACE(id);
    const std::string token = login(id);
    // Encoding turns "/" into %2F, so "a/b" stays one path segment. Each id has logged in once
    // here, so its only token is also its latest.
    expectAnswer(post("/api/kickout/" + PercentEncode(id), {{"token", live}}), 200,
                 R"({"message":"踢人成功"})");
    expectAnswer(check(token), 401, R"({"error":"未登录"})");
  }
  // A caller may kick itself out; its token is then gone.
  expectAnswer(post("/api/kickout/1000", {{"token", live}}), 200, R"({"message":"踢人成功"})");
  expectAnswer(get("/api/user", {{"token", live}}), 401, kNotLoggedIn);
}

TEST_F(WebSimple, KeepsServingAfterBadRequests) {
  {
    Connection garbage(kPort);
    ASSERT_TRUE(garbage.Ok());
    ASSERT_TRUE(garbage.Send("THIS IS NOT HTTP\r\n\r\n"));
    std::optional<Response> r = garbage.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, 400);
    EXPECT_TRUE(garbage.PeerClosed());
  }
  {
    Connection big(kPort);
    ASSERT_TRUE(big.Ok());
    // A single 64 KiB header value exceeds what the service accepts and must get 431 instead of a
    // silent close.
    ASSERT_TRUE(big.Send("GET /check HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') +
                         "\r\n\r\n"));
    std::optional<Response> r = big.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, 431);
  }
  {
    Connection cut(kPort);  // half a request, then gone
    ASSERT_TRUE(cut.Ok());
    // Announces 100 body bytes but sends 8; leaving the block then drops the connection while the
    // service still waits for the other 92.
    ASSERT_TRUE(cut.Send("POST /login HTTP/1.1\r\nContent-Length: 100\r\n\r\nuser_id="));
  }
  const std::string token = login("after-garbage");
  expectAnswer(check(token), 200, R"({"login_id":"after-garbage","message":"已登录"})");
}

TEST_F(WebSimple, KeepAliveAndPipelining) {
  const std::string token = login("pipe");
  Connection conn(kPort);
  ASSERT_TRUE(conn.Ok());
  // Six requests go out in one write, alternating with and without a token, so a lost or reordered
  // answer shows up as the wrong body.
  std::string batch;
  for (int i = 0; i < 3; ++i) {
    batch += "GET /check HTTP/1.1\r\nHost: x\r\ntoken: " + token + "\r\n\r\n";
    batch += "GET /check HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  ASSERT_TRUE(conn.Send(batch));
  for (int i = 0; i < 3; ++i) {
    // The declarators are initialised left to right, so ok takes the earlier answer of each pair.
    std::optional<Response> ok = conn.Read(), missing = conn.Read();
    ASSERT_TRUE(ok && missing);
    EXPECT_EQ(ok->Body, R"({"login_id":"pipe","message":"已登录"})");
    EXPECT_EQ(missing->Body, R"({"error":"token is required"})");
  }
}

// Many clients at once, each through the whole token life cycle. (Under the
// ThreadSanitizer build a race in the service ends it and fails the test.)
TEST_F(WebSimple, ConcurrentClients) {
  // Worker threads only count failures; the single assertion runs on the test thread after the
  // joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while threads run; failures may be captured by
    // reference because all threads are joined before it goes out of scope.
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Ids such as "c3-17" are unique across the 200 rounds, so no client touches another's
        // session.
        const std::string id = "c" + std::to_string(t) + "-" + std::to_string(i);
        auto login =
            Request(kPort, "POST", "/login",
                    {{"Content-Type", "application/x-www-form-urlencoded"}}, "user_id=" + id);
        if (!login || login->Status != 200) {
          ++failures;
          continue;
        }
        const std::string token = TokenOf(login->Body);
        auto check = Request(kPort, "GET", "/check", {{"token", token}});
        auto user = Request(kPort, "GET", "/api/user", {{"token", token}});
        auto out = Request(kPort, "POST", "/logout", {{"token", token}}, "");
        auto gone = Request(kPort, "GET", "/check", {{"token", token}});
        // A round counts at most once, whichever step failed; the final check must be 401 because
        // the logout came before it.
        if (!check || check->Body != R"({"login_id":")" + id + R"(","message":"已登录"})" ||
            !user || user->Status != 200 || !out || out->Status != 200 || !gone ||
            gone->Status != 401) {
          ++failures;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures.load(), 0);
}

// Needs the suite's service on 8080: a second instance cannot bind the port.
TEST_F(WebSimple, SecondInstanceFailsOnTheTakenPort) {
  Process second(WEB_SIMPLE_BINARY);
  const std::optional<int> status = second.WaitExit(30'000);
  ASSERT_TRUE(status.has_value()) << "the second instance kept running";
  EXPECT_EQ(*status, 1);
  // The start-up line is printed even though the bind fails, so it proves nothing about success;
  // the failure is the last line.
  const std::vector<std::string> lines = Lines(second.Stderr());
  ASSERT_GE(lines.size(), 3u) << second.Stderr();
  EXPECT_THAT(lines[0], MatchesRegex(std::string(kStamp) + "服务器启动在端口: 8080"));
  EXPECT_THAT(lines.back(), MatchesRegex(std::string(kStamp) + "服务器启动失败:.+"));
  // The first instance is not disturbed.
  const std::string token = login("still-here");
  expectAnswer(check(token), 200, R"({"login_id":"still-here","message":"已登录"})");
}

}  // namespace
}  // namespace veltra::e2e
