/*
 * Checks what a handler can read from a request and what its calls put into the response, by
 * serving requests through an engine instead of building a Context by hand. Get and Post make the
 * request, ServeWith routes it to a lambda, and the lambda either checks values on the spot or
 * copies them into a local that the test compares afterwards. What a handler writes is checked on
 * the returned Response. SetCookie joins both directions by feeding a written cookie into a second
 * request.
 */
#include "veltra/platform/http/context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/platform/http/engine.h"

namespace veltra::platform::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Serves one request on a fresh engine whose only route runs `fn`.
Response ServeWith(const std::string& pattern, Request req,
                   const std::function<void(Context&)>& fn) {
  auto engine = Engine::New();
  // The route is added under the request's own method, so GET and POST requests both reach `fn`
  // without the caller naming the method twice.
  engine->Handle(req.Method, pattern, fn);
  return engine->Serve(req);
}

// Leaves Method at its default, which RequestBasics expects to read back as GET. The target may
// carry a query after '?'; it is not split here.
Request Get(std::string target, Headers headers = {}) {
  Request r;
  r.Target = std::move(target);
  r.Headers = std::move(headers);
  return r;
}

// An empty contentType adds no header at all, which is how the "no content type" case is made. The
// default target matches the "/f" route of the PostForm test.
Request Post(std::string contentType, std::string body, std::string target = "/f") {
  Request r;
  r.Method = "POST";
  r.Target = std::move(target);
  if (!contentType.empty()) r.Headers.emplace_back("Content-Type", std::move(contentType));
  r.Body = std::move(body);
  return r;
}

// Path keeps its escapes: "%2F" stays three characters, so "a%2Fb" is a single segment and matches
// ":v". Path ends before the '?' and RawQuery begins after it.
TEST(ContextTest, RequestBasics) {
  Request req = Get("/p/a%2Fb?x=1", {{"Token", "A"}, {"token", "B"}, {"X-Other", "o"}});
  req.RemoteIp = "192.0.2.7";
  ServeWith("/p/:v", req, [](Context& c) {
    EXPECT_EQ(c.Method(), "GET");
    EXPECT_EQ(c.Path(), "/p/a%2Fb");
    EXPECT_EQ(c.RawQuery(), "x=1");
    EXPECT_EQ(c.FullPath(), "/p/:v");
    EXPECT_EQ(c.ClientIP(), "192.0.2.7");
    EXPECT_EQ(c.Header("TOKEN"), "A");  // first value, any letter case
    EXPECT_EQ(c.Header("absent"), "");
    auto all = c.Headers("token");
    // ASSERT returns from the lambda on a wrong size, before the index reads below could go out of
    // range.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "A");
    EXPECT_EQ(all[1], "B");
    EXPECT_TRUE(c.Headers("absent").empty());
  });
}

TEST(ContextTest, QueryAndParams) {
  // "x+y%2Bz" becomes "x y+z": the bare '+' turns into a space and %2B into a plus. The first
  // `token` wins over the second. `bad=%zz` cannot be decoded and so reads the same as a missing
  // name.
  ServeWith("/u/:id/:rest", Get("/u/a%2Fb+c/%E7%99%BB?token=x+y%2Bz&token=second&bad=%zz&e="),
            [](Context& c) {
              EXPECT_EQ(c.Param("id"), "a/b+c");  // "%2F" decoded inside the segment, '+' kept
              EXPECT_EQ(c.Param("rest"), "登");
              EXPECT_EQ(c.Param("nope"), "");
              EXPECT_EQ(c.Query("token"), "x y+z");
              EXPECT_EQ(c.Query("bad"), "");
              EXPECT_EQ(c.Query("e"), "");
              EXPECT_EQ(c.Query("missing"), "");
              std::string_view first = c.Query("token");
              // Compares addresses, not text. The value has escapes, so its decoded form cannot be
              // a view of the raw query; equal pointers mean both calls give out the same decoded
              // bytes.
              EXPECT_EQ(c.Query("token").data(), first.data());  // parsed once
            });
}

TEST(ContextTest, PostForm) {
  const std::string multipart =
      "--B\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\n1000\r\n--B--\r\n";
  struct Case {
    const char* Name;
    Request Req;
    std::string Want;
  };
  // An empty Want covers both a body that fails to parse and a request whose content type is not a
  // form. In the charset case the media type matches in mixed case, and "%3Ca%3E+b" decodes to
  // "<a> b".
  const Case cases[] = {
      {"urlencoded", Post("application/x-www-form-urlencoded", "user_id=1000&user_id=2"), "1000"},
      {"urlencoded with charset, decoded",
       Post("Application/X-WWW-Form-Urlencoded; charset=UTF-8", "user_id=%3Ca%3E+b"), "<a> b"},
      {"multipart", Post("multipart/form-data; boundary=B", multipart), "1000"},
      {"multipart, quoted boundary", Post("multipart/form-data; boundary=\"B\"", multipart),
       "1000"},
      {"malformed multipart", Post("multipart/form-data; boundary=B", "--B\r\nbroken"), ""},
      {"multipart without boundary", Post("multipart/form-data", multipart), ""},
      {"query is not the form", Post("application/x-www-form-urlencoded", "", "/f?user_id=1000"),
       ""},
      {"json body", Post("application/json", R"({"user_id":"1000"})"), ""},
      {"no content type", Post("", "user_id=1000"), ""},
  };
  for (const Case& tc : cases) {
    // Tells a handler that was not run, which leaves "unset", from one that ran and read an empty
    // value.
    std::string got = "unset";
    ServeWith("/f", tc.Req, [&](Context& c) { got = std::string(c.PostForm("user_id")); });
    EXPECT_EQ(got, tc.Want) << tc.Name;
  }
}

TEST(ContextTest, Cookie) {
  struct Case {
    const char* Name;
    Headers Sent;
    std::string_view Lookup;
    std::string Want;
  };
  // The lookup settles on the first well-formed cookie with the name, across headers. That is why
  // "token=%zz" gives an empty result even though a later header holds a good value: decoding
  // comes after the choice.
  const Case cases[] = {
      {"simple", {{"Cookie", "token=abc"}}, "token", "abc"},
      {"among others", {{"Cookie", "a=1; token=abc; b=2"}}, "token", "abc"},
      {"second header", {{"Cookie", "a=1"}, {"cookie", "token=abc"}}, "token", "abc"},
      {"first header wins", {{"Cookie", "token=one"}, {"Cookie", "token=two"}}, "token", "one"},
      {"malformed pair skipped", {{"Cookie", "token; =x; token=real"}}, "token", "real"},
      {"quoted", {{"Cookie", "token=\"q\""}}, "token", "q"},
      {"escaped plus", {{"Cookie", "token=a%2Bb"}}, "token", "a+b"},
      {"plus is space", {{"Cookie", "token=a+b"}}, "token", "a b"},
      {"undecodable value is not found",
       {{"Cookie", "token=%zz"}, {"Cookie", "token=good"}},
       "token",
       ""},
      {"empty name", {{"Cookie", "=abc"}}, "", ""},
      {"absent", {{"Cookie", "a=1"}}, "token", ""},
      {"no cookie header", {{"Set-Cookie", "token=abc"}}, "token", ""},
  };
  for (const Case& tc : cases) {
    std::string got = "unset";
    ServeWith("/", Get("/", tc.Sent), [&](Context& c) { got = c.Cookie(tc.Lookup); });
    EXPECT_EQ(got, tc.Want) << tc.Name;
  }
}

TEST(ContextTest, ValuesKeepTheirAddressUntilSetAgain) {
  ServeWith("/", Get("/"), [](Context& c) {
    EXPECT_EQ(c.Get("veltra"), nullptr);
    c.Set("veltra", std::make_shared<int>(7));
    const std::any* v = c.Get("veltra");
    ASSERT_NE(v, nullptr);
    // A hundred more entries would force a growing contiguous container to move its elements, so
    // this loop fails the address check below if values are stored that way.
    for (int i = 0; i < 100; ++i) c.Set("k" + std::to_string(i), i);
    EXPECT_EQ(c.Get("veltra"), v);
    EXPECT_EQ(*std::any_cast<std::shared_ptr<int>>(*v), 7);
    // Setting the key again may change the type as well as the value. The cast to int below would
    // throw if the shared_ptr were still held. `v` is not used after this point.
    c.Set("veltra", 8);
    EXPECT_EQ(std::any_cast<int>(*c.Get("veltra")), 8);
    EXPECT_EQ(std::any_cast<int>(*c.Get("k99")), 99);
  });
}

TEST(ContextTest, JsonAnswer) {
  Response r = ServeWith("/", Get("/"), [](Context& c) {
    c.JSON(200, {{"token", "t<1>&"}, {"message", "登录成功"}, {"code", int64_t{-3}}});
  });
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, R"({"code":-3,"message":"登录成功","token":"t\u003c1\u003e\u0026"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");

  r = ServeWith("/", Get("/"), [](Context& c) {
    c.SetHeader("Content-Type", "application/problem+json");
    std::vector<json::Member> members;
    // Names grow with i, as prefixes of one literal: i = 0 takes 2 characters, "k0", and i = 9
    // takes all 11. They are added longest first, so the expected start "k0", "k01" shows sorting
    // where one name is a prefix of the next. The literal outlives the views.
    for (int i = 9; i >= 0; --i)
      members.emplace_back(std::string_view("k0123456789").substr(0, 2 + i % 10), int64_t{i});
    c.JSON(401, members);
  });
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
  EXPECT_TRUE(r.Body.starts_with(R"({"k0":0,"k01":1,)")) << r.Body;

  r = ServeWith("/", Get("/"), [](Context& c) {
    c.JSON(200, {{"a", int64_t{1}},
                 {"b", int64_t{2}},
                 {"c", int64_t{3}},
                 {"d", int64_t{4}},
                 {"e", int64_t{5}},
                 {"f", int64_t{6}},
                 {"g", int64_t{7}},
                 {"h", int64_t{8}},
                 {"i", int64_t{9}}});
  });
  EXPECT_EQ(r.Body, R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})");
}

TEST(ContextTest, AnswerWithoutBodyAndBadStatus) {
  Response r = ServeWith("/", Get("/"), [](Context& c) { c.Status(204); });
  EXPECT_EQ(r.Status, 204);
  EXPECT_EQ(r.Body, "");
  r = ServeWith("/", Get("/"), [](Context&) {});
  EXPECT_EQ(r.Status, 200);
  // Built by hand so that only Serve stands inside EXPECT_THROW; an exception while adding the
  // route fails the test instead of passing it.
  auto engine = Engine::New();
  engine->GET("/", [](Context& c) { c.Status(99); });
  EXPECT_THROW(engine->Serve(Get("/")), base::Fault);
}

TEST(ContextTest, ResponseHeaders) {
  Response r = ServeWith("/", Get("/"), [](Context& c) {
    c.SetHeader("X-A", "1");
    c.SetHeader("x-a", "2");  // replaces, whatever the case
    c.AddHeader("X-B", "1");
    c.AddHeader("X-B", "2");
    // CR and LF each become one space, hence the two spaces in the expected value, and the rest
    // stays part of this header.
    c.SetHeader("X-Split", "a\r\nSet-Cookie: evil=1");
    c.SetHeader("Bad Name", "x");
    c.SetHeader("Bad:Name", "x");
    // Content-Length and Connection given by a handler do not appear among the response headers,
    // like the two malformed names above.
    c.SetHeader("Content-Length", "999");
    c.SetHeader("Connection", "upgrade");
    EXPECT_EQ(c.ResponseHeader("X-A"), "2");
    c.Data(200, "text/plain", "body");
  });
  // Compares the whole list in order, so a dropped header that slipped through would fail here
  // too. The replaced header takes the spelling of the later call, "x-a".
  EXPECT_EQ(r.Headers, (Headers{{"x-a", "2"},
                                {"X-B", "1"},
                                {"X-B", "2"},
                                {"X-Split", "a  Set-Cookie: evil=1"},
                                {"Content-Type", "text/plain"}}));
}

TEST(ContextTest, SetCookie) {
  struct Case {
    std::string Name, Value;
    int64_t MaxAge;
    std::string Path, Domain;
    bool Secure, HttpOnly;
    std::string Want;  // "" for no header
  };
  // MaxAge has three cases: 0 writes no attribute, 3600 is written as it is, and -1 becomes
  // Max-Age=0. Values are escaped, while ';', CR and LF are removed from path and domain, so
  // "/a;b\r\nX: y" gives "/abX: y". A bad or empty name writes no header.
  const Case cases[] = {
      {"token", "abc", 0, "", "", false, false, "token=abc"},
      {"token", "a b+c;", 3600, "/", "example.com", true, true,
       "token=a+b%2Bc%3B; Path=/; Domain=example.com; Max-Age=3600; HttpOnly; Secure"},
      {"token", "", -1, "/api", "", false, true, "token=; Path=/api; Max-Age=0; HttpOnly"},
      {"token", "v", 0, "/a;b\r\nX: y", "ex\nample.com", false, false,
       "token=v; Path=/abX: y; Domain=example.com"},
      {"bad name", "v", 0, "", "", false, false, ""},
      {"", "v", 0, "", "", false, false, ""},
  };
  for (const Case& tc : cases) {
    Response r = ServeWith("/", Get("/"), [&](Context& c) {
      c.SetCookie(tc.Name, tc.Value, tc.MaxAge, tc.Path, tc.Domain, tc.Secure, tc.HttpOnly);
    });
    EXPECT_EQ(r.Header("Set-Cookie"), tc.Want) << tc.Name;
  }
  // What SetCookie writes, Cookie reads back.
  Response set = ServeWith(
      "/", Get("/"), [](Context& c) { c.SetCookie("token", "x y+z/%", 0, "", "", false, false); });
  // With MaxAge 0, no path, no domain and both flags off, the header is a bare name=value pair, so
  // it can be sent back unchanged as a Cookie header.
  std::string_view header = set.Header("Set-Cookie");
  std::string back;
  ServeWith("/", Get("/", {{"Cookie", std::string(header)}}),
            [&](Context& c) { back = c.Cookie("token"); });
  EXPECT_EQ(back, "x y+z/%");
}

}  // namespace
}  // namespace veltra::platform::http
