// Bad input against the real web-simple binary on port 8080: broken,
// oversized, lying, slow, numerous and byte-mangled requests. After each,
// the service still answers a correct login and check.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "veltra/tests/e2e/harness.h"
#include "veltra/tests/e2e/service_test.h"

namespace veltra::hardening {
namespace {

using e2e::Connection;
using e2e::kNotLoggedIn;
using e2e::kPort;
using e2e::Response;
using e2e::TokenOf;

constexpr size_t kBodyLimit = 1024 * 1024;  // the engine's default
constexpr int kIdleConnections = 2000;
using namespace std::string_literals;

std::string Form(std::string_view form) {
  return "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + std::string(form);
}

class BadInput : public e2e::ServiceTest {
 protected:
  static void SetUpTestSuite() {
    // Room for the idle connections on both sides (the service inherits it).
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    const rlim_t want = kIdleConnections * 2 + 256;
    if (rl.rlim_cur < want && rl.rlim_max >= want) {
      rl.rlim_cur = want;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    ServiceTest::SetUpTestSuite();
  }
  void TearDown() override {
    ServiceTest::TearDown();
    expectServing();
  }

  // A correct login and check on fresh connections.
  static void expectServing() {
    const std::string token = loginEncoded("still-serving");
    ASSERT_FALSE(token.empty());
    const Response r = check(token);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, R"({"login_id":"still-serving","message":"已登录"})");
  }
};

// The first bytes of a TLS 1.2 ClientHello for "localhost".
std::string ClientHello() {
  const unsigned char hello[] = {
      0x16, 0x03, 0x01, 0x00, 0x4a, 0x01, 0x00, 0x00, 0x46, 0x03, 0x03, 0x5b, 0x1e, 0x7a,
      0x91, 0x3c, 0x44, 0x0d, 0xe2, 0x18, 0x9a, 0x6f, 0x30, 0xc1, 0x7b, 0x55, 0x02, 0xaa,
      0x4e, 0x19, 0x81, 0x3d, 0x77, 0x0f, 0xb6, 0x28, 0x11, 0xc9, 0x5e, 0x63, 0x0a, 0x9d,
      0x00, 0x00, 0x04, 0xc0, 0x2f, 0x00, 0xff, 0x01, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00,
      0x0e, 0x00, 0x0c, 0x00, 0x00, 0x09, 'l',  'o',  'c',  'a',  'l',  'h',  'o',  's',
      't',  0x00, 0x0d, 0x00, 0x04, 0x00, 0x02, 0x04, 0x01};
  return std::string(reinterpret_cast<const char*>(hello), sizeof hello);
}

std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s + "\r\n\r\n";
}

struct RefusedCase {
  const char* Name;
  std::string Request;
  int Status;
};

TEST_F(BadInput, RefusedRequestsGetTheirStatusAndCloseTheConnection) {
  const std::string check = "GET /check HTTP/1.1\r\nHost: x\r\n";
  std::string manyFields = check;
  for (int i = 0; i < 400; ++i)  // 20 KB, in fields well under the limit each
    manyFields += "X-F" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  std::string bigChunks =
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) bigChunks += "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  const RefusedCase cases[] = {
      {"garbage request line", "\x01\x02 garbage \x7f\r\n\r\n", 400},
      {"every byte value", AllBytes(), 400},
      {"tls client hello", ClientHello(), 400},
      {"request line over the header limit",
       "GET /check?" + std::string(9000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"one header over the header limit", check + "X-Big: " + std::string(9000, 'b') + "\r\n\r\n",
       431},
      {"many headers over the header limit", manyFields + "\r\n", 431},
      {"declared body over the limit",
       "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBodyLimit + 1) +
           "\r\n\r\n",
       413},
      {"chunked body over the limit", bigChunks, 413},
      {"control byte in a header name", check + "to\x01ken: a\r\n\r\n", 400},
      {"control byte in a header value", check + "token: a\x01z\r\n\r\n", 400},
      {"NUL in a header value", check + "token: a\0z\r\n\r\n"s, 400},
      {"bare CR in a header value", check + "token: a\rz\r\n\r\n", 400},
      {"DEL in a header value", check + "token: a\x7fz\r\n\r\n", 400},
      {"byte 0xff in a header name", check + "tok\xffn: a\r\n\r\n", 400},
      {"NUL in the target", "GET /check\0 HTTP/1.1\r\nHost: x\r\n\r\n"s, 400},
      {"two different Content-Lengths",
       "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       400},
      {"Content-Length with chunked",
       "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"bad chunk size",
       "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       400},
      {"transfer coding that is not chunked",
       "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Connection conn(kPort);
    ASSERT_TRUE(conn.Ok());
    conn.Send(c.Request);  // the service may close before taking all of it
    const std::optional<Response> r = conn.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, c.Status) << r->Body;
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.PeerClosed());
  }
}

// The header limit (8 KiB) holds for the header as a whole, not for each
// piece of it that one read of the service happens to take.
TEST_F(BadInput, HeaderJustOverTheLimitIsRefused) {
  std::string request = "GET /check HTTP/1.1\r\nHost: x\r\n";
  while (request.size() < 8 * 1024 + 100) request += "X-Field: " + std::string(40, 'v') + "\r\n";
  Connection conn(kPort);
  ASSERT_TRUE(conn.Ok());
  ASSERT_TRUE(conn.Send(request + "\r\n"));
  const std::optional<Response> r = conn.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, 431);
}

TEST_F(BadInput, LyingContentLength) {
  {  // Shorter body, then the client stops writing: no answer, the service closes.
    Connection conn(kPort);
    ASSERT_TRUE(conn.Ok());
    ASSERT_TRUE(conn.Send(
        "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 40\r\n\r\nuser_id=short"));
    conn.ShutdownWrite();
    const std::optional<std::string> rest = conn.ReadToEnd();
    ASSERT_TRUE(rest.has_value()) << "the service kept the half-closed connection open";
    EXPECT_EQ(*rest, "");
  }
  {  // Longer body: the extra bytes are the next request, here a broken one.
    Connection conn(kPort);
    ASSERT_TRUE(conn.Ok());
    ASSERT_TRUE(conn.Send(Form("user_id=exact") + "EXTRA BYTES\r\n\r\n"));
    const std::optional<Response> login = conn.Read();
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->Status, 200);
    const std::string token = TokenOf(login->Body);
    EXPECT_EQ(check(token).Body, R"({"login_id":"exact","message":"已登录"})");
    const std::optional<Response> extra = conn.Read();
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(extra->Status, 400);
    EXPECT_TRUE(conn.PeerClosed());
  }
}

// `body` in chunks of 1, 2, 3, ... bytes, then the last chunk.
std::string Chunked(std::string_view body) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t n = 1; !body.empty(); ++n) {
    const std::string_view piece = body.substr(0, n);
    out += kHex[piece.size()];
    out += "\r\n";
    out += piece;
    out += "\r\n";
    body.remove_prefix(piece.size());
    if (n == 15) n = 0;
  }
  return out + "0\r\n\r\n";
}

TEST_F(BadInput, ChunkedFormBodiesLogIn) {
  struct Case {
    const char* Name;
    std::string ContentType;
    std::string Chunks;
    const char* Id;
  };
  const Case cases[] = {
      {"urlencoded in small chunks", "application/x-www-form-urlencoded",
       Chunked("user_id=chunk&user_id=second"), "chunk"},
      {"chunk extensions and a trailer", "application/x-www-form-urlencoded",
       "C;name=value\r\nuser_id=a%2B\r\n1\r\nb\r\n0\r\nX-Trailer: t\r\n\r\n", "a+b"},
      {"multipart in small chunks", "multipart/form-data; boundary=XX",
       Chunked("--XX\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\nmp\r\n--XX--\r\n"),
       "mp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Connection conn(kPort);
    ASSERT_TRUE(conn.Ok());
    ASSERT_TRUE(conn.Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: " + c.ContentType +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n" + c.Chunks));
    const std::optional<Response> r = conn.Read();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->Status, 200) << r->Body;
    EXPECT_EQ(check(TokenOf(r->Body)).Body,
              std::string(R"({"login_id":")") + c.Id + R"(","message":"已登录"})");
  }
}

// A client that sends a byte a second does not hold up anyone else: while
// its request is still incomplete, other clients get their answers, and the
// slow request is answered once it is whole.
TEST_F(BadInput, SlowClientDoesNotDelayOthers) {
  Connection slow(kPort);
  ASSERT_TRUE(slow.Ok());
  const std::string request = "GET /check HTTP/1.1\r\nHost: x\r\n\r\n";
  constexpr int kDribbled = 3;
  for (int i = 0; i < kDribbled; ++i) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    ASSERT_TRUE(slow.Send(request.substr(i, 1)));
    for (int k = 0; k < 5; ++k) expectServing();
    std::this_thread::sleep_until(next);
  }
  ASSERT_TRUE(slow.Send(request.substr(kDribbled)));
  const std::optional<Response> r = slow.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Body, R"({"error":"token is required"})");
}

TEST_F(BadInput, ManyIdleConnectionsWhileAnotherClientIsServed) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < kIdleConnections + 64) {
    GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " is too low";
  }
  std::vector<std::unique_ptr<Connection>> idle;
  idle.reserve(kIdleConnections);
  for (int i = 0; i < kIdleConnections; ++i) {
    auto c = std::make_unique<Connection>(kPort);
    ASSERT_TRUE(c->Ok()) << "connection " << i;
    // Some have begun a request, the others have sent nothing.
    if (i % 2 == 1) {
      ASSERT_TRUE(c->Send("GET /check HTTP/1.1\r\n"));
    }
    idle.push_back(std::move(c));
  }
  for (int k = 0; k < 5; ++k) expectServing();
  // The idle ones were kept, not dropped: one of each kind still gets its
  // answer.
  ASSERT_TRUE(idle[0]->Send("GET /check HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle[1]->Send("Host: x\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    const std::optional<Response> r = idle[i]->Read();
    ASSERT_TRUE(r.has_value()) << "idle connection " << i;
    EXPECT_EQ(r->Body, R"({"error":"token is required"})");
  }
}

TEST_F(BadInput, PipelinedRequestsAreAnsweredInOrder) {
  Connection conn(kPort);
  ASSERT_TRUE(conn.Ok());
  ASSERT_TRUE(conn.Send(Form("user_id=p1") + Form("user_id=p2") +
                        "GET /check HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET /check HTTP/1.1\r\nHost: x\r\ntoken: never-issued\r\n\r\n"));
  std::vector<Response> first;
  for (int i = 0; i < 5; ++i) first.push_back(must(conn.Read()));
  EXPECT_EQ(first[0].Status, 200);
  EXPECT_EQ(first[1].Status, 200);
  EXPECT_EQ(first[2].Body, R"({"error":"token is required"})");
  EXPECT_EQ(first[3].Body, "404 page not found");
  EXPECT_EQ(first[4].Body, R"({"error":"未登录"})");

  const std::string t1 = TokenOf(first[0].Body), t2 = TokenOf(first[1].Body);
  const std::string check1 = "GET /check HTTP/1.1\r\nHost: x\r\ntoken: " + t1 + "\r\n\r\n";
  ASSERT_TRUE(conn.Send(check1 + "GET /check HTTP/1.1\r\nHost: x\r\ntoken: " + t2 + "\r\n\r\n" +
                        "POST /logout HTTP/1.1\r\nHost: x\r\ntoken: " + t1 +
                        "\r\nContent-Length: 0\r\n\r\n" + check1));
  EXPECT_EQ(must(conn.Read()).Body, R"({"login_id":"p1","message":"已登录"})");
  EXPECT_EQ(must(conn.Read()).Body, R"({"login_id":"p2","message":"已登录"})");
  EXPECT_EQ(must(conn.Read()).Body, R"({"message":"登出成功"})");
  EXPECT_EQ(must(conn.Read()).Status, 401);
}

TEST_F(BadInput, LoginIDJustUnderTheBodyLimitRoundTrips) {
  const std::string prefix = "user_id=";
  std::string id(kBodyLimit - prefix.size() - 1, 'x');
  for (size_t i = 0; i < id.size(); i += 7) id[i] = static_cast<char>('a' + i % 26);
  const std::string token = loginEncoded(id);
  ASSERT_FALSE(token.empty());
  const Response r = check(token);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body.size(), id.size() + std::string(R"({"login_id":"","message":"已登录"})").size());
  EXPECT_TRUE(r.Body == R"({"login_id":")" + id + R"(","message":"已登录"})");
}

// Bytes that are not UTF-8, and NUL bytes, in each place a request carries
// text.
TEST_F(BadInput, InvalidUtf8AndNulInEveryField) {
  const std::string refused = R"({"error":"invalid login id: not valid UTF-8"})";
  const std::string rawId =
      "a\xff\0b\xc0\xaf"
      "c"s;

  // Form field, urlencoded or multipart: a login id that is not UTF-8 is
  // refused (the stored record could not tell it from others).
  const Response url = postForm("/login", "user_id=a%FF%00b%C0%AFc");
  EXPECT_EQ(url.Status, 400);
  EXPECT_EQ(url.Body, refused);
  const std::string part =
      "--B\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\n" + rawId + "\r\n--B--\r\n";
  const Response mp = must(e2e::Request(
      kPort, "POST", "/login", {{"Content-Type", "multipart/form-data; boundary=B"}}, part));
  EXPECT_EQ(mp.Status, 400);
  EXPECT_EQ(mp.Body, refused);

  // NUL bytes are UTF-8: stored as sent, written as \u0000.
  const std::string token = loginEncoded("a%00b");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(check(token).Body, R"({"login_id":"a\u0000b","message":"已登录"})");

  // Token header, Authorization, query and cookie with such bytes: not live.
  EXPECT_EQ(check("\xff\xfe\x80").Body, R"({"error":"未登录"})");
  const Response byAuth =
      must(e2e::Request(kPort, "GET", "/api/user", {{"Authorization", "Bearer \xff\xc0"}}));
  EXPECT_EQ(byAuth.Status, 401);
  EXPECT_EQ(byAuth.Body, kNotLoggedIn);
  EXPECT_EQ(must(e2e::Request(kPort, "GET", "/api/user?token=%FF%00")).Body, kNotLoggedIn);
  EXPECT_EQ(must(e2e::Request(kPort, "GET", "/api/user", {{"Cookie", "token=%FF%00"}})).Body,
            kNotLoggedIn);

  // Path parameter: the kick-out reaches the account of exactly those bytes
  // (here none, since no such login can exist) and no other.
  const std::string live = loginEncoded("admin");
  const Response kick =
      must(e2e::Request(kPort, "POST", "/api/kickout/a%FF%00b%C0%AFc", {{"token", live}}, ""));
  EXPECT_EQ(kick.Body, R"({"message":"踢人成功"})");
  EXPECT_EQ(check(live).Status, 200);
  EXPECT_EQ(check(token).Status, 200);
  const Response nul =
      must(e2e::Request(kPort, "POST", "/api/kickout/a%00b", {{"token", live}}, ""));
  EXPECT_EQ(nul.Body, R"({"message":"踢人成功"})");
  EXPECT_EQ(check(token).Status, 401);

  // A token header with bytes >= 0x80 is taken as it is.
  EXPECT_EQ(must(e2e::Request(kPort, "POST", "/logout", {{"token", "\xff"}}, "")).Body,
            R"({"message":"登出成功"})");
}

}  // namespace
}  // namespace veltra::hardening
