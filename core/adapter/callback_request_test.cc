/*
 * Runs CallbackRequest against a fake exchange whose lambdas read from maps and record written
 * headers in a list. The tests cover reads with callbacks set and unset, values stored on the
 * request, cookie parsing, and the exact header text that reaches the writers. The lambdas capture
 * the exchange's address, so it has to stay in place and outlive each request built from it.
 */
#include "veltra/core/adapter/callback_request.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "veltra/base/error.h"

namespace veltra::core::adapter {
namespace {

// A framework's request and answer, as plain maps; header names as sent.
struct FakeExchange {
  std::map<std::string, std::string> Headers{};
  std::map<std::string, std::string> Query{};
  std::vector<std::pair<std::string, std::string>> Answer{};

  RequestCallbacks Callbacks(bool withWriters = true) {
    RequestCallbacks cb{
        .Header =
            [this](std::string_view n) {
              // The match is exact, letter case included, so a cookie test must store its header
              // under "Cookie", the spelling GetCookie asks for.
              auto it = Headers.find(std::string(n));
              return it == Headers.end() ? std::string() : it->second;
            },
        .Query =
            [this](std::string_view n) {
              auto it = Query.find(std::string(n));
              return it == Query.end() ? std::string() : it->second;
            },
    };
    if (withWriters) {
      cb.SetHeader = [this](std::string_view n, std::string_view v) {
        // Drops every earlier pair of this name and appends the new one, so a replaced header
        // moves to the end of Answer. AddHeader below only appends.
        std::erase_if(Answer, [&](const auto& h) { return h.first == n; });
        Answer.emplace_back(n, v);
      };
      cb.AddHeader = [this](std::string_view n, std::string_view v) { Answer.emplace_back(n, v); };
    }
    return cb;
  }
};

TEST(CallbackRequestTest, ReadsThroughTheCallbacksAndDefaultsTheRest) {
  FakeExchange ex{.Headers = {{"token", "T"}}, .Query = {{"q", "a b"}}};
  CallbackRequest r(ex.Callbacks());
  EXPECT_EQ(r.GetHeader("token"), "T");
  EXPECT_EQ(r.GetHeader("missing"), "");
  EXPECT_EQ(r.GetQuery("q"), "a b");
  // Unset: empty, never a fault.
  EXPECT_EQ(r.GetMethod(), "");
  EXPECT_EQ(r.GetPath(), "");
  EXPECT_EQ(r.GetClientIP(), "");
  RequestCallbacks bare{.Header = [](std::string_view) { return std::string("h"); }};
  CallbackRequest onlyHeader(std::move(bare));
  EXPECT_EQ(onlyHeader.GetQuery("q"), "");
  onlyHeader.SetHeader("x", "y");  // nowhere to write: nothing happens
  onlyHeader.SetCookie("c", "v", 0, "", "", false, false);

  EXPECT_THROW(CallbackRequest(RequestCallbacks{}), base::Fault);

  // Values stored for the request, replaced by a later Set.
  EXPECT_EQ(r.Get("k"), nullptr);
  r.Set("k", 1);
  // Replaces an int with a string under the same key; the any_cast below would throw if the int
  // were still there.
  r.Set("k", std::string("two"));
  ASSERT_NE(r.Get("k"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*r.Get("k")), "two");
}

TEST(CallbackRequestTest, CookiesFromTheCookieHeader) {
  const struct {
    std::string_view Header;
    std::string_view Name;
    std::string_view Want;
  } cases[] = {
      {"token=abc", "token", "abc"},
      {"a=1; token=abc; b=2", "token", "abc"},
      {"a=1;token=abc", "token", "abc"},
      {"  token = abc ", "token", " abc"},  // the value as sent after "="
      {"token=\"abc\"", "token", "abc"},
      {"token=a+b%21", "token", "a b!"},
      {"token=%zz; token=ok", "token", ""},  // the first one does not decode
      {"token=%4", "token", ""},
      {"=abc; token=x", "token", "x"},
      {"tokenx=1; xtoken=2", "token", ""},
      {"broken; token=x", "token", "x"},
      {"token=", "token", ""},
      {"token=first; token=second", "token", "first"},
      {"token=abc", "", ""},
      {"", "token", ""},
  };
  // Each case runs twice, directly and through GetCookie, which falls back to the header because
  // Callbacks leaves Cookie unset. In "token=a+b%21" the plus turns into a space and %21 into "!",
  // giving "a b!".
  for (const auto& c : cases) {
    EXPECT_EQ(CookieValue(c.Header, c.Name), c.Want) << c.Header << " / " << c.Name;
    FakeExchange ex{.Headers = {{"Cookie", std::string(c.Header)}}};
    EXPECT_EQ(CallbackRequest(ex.Callbacks()).GetCookie(c.Name), c.Want) << c.Header;
  }
  // A framework's own cookie lookup wins.
  FakeExchange ex{.Headers = {{"Cookie", "token=from-header"}}};
  RequestCallbacks cb = ex.Callbacks();
  // The header holds a token as well, so "own token" can only come from this function.
  cb.Cookie = [](std::string_view n) { return "own " + std::string(n); };
  EXPECT_EQ(CallbackRequest(std::move(cb)).GetCookie("token"), "own token");
}

TEST(CallbackRequestTest, WritesTheAnswersHeadersSafely) {
  FakeExchange ex;
  CallbackRequest r(ex.Callbacks());
  r.SetHeader("X-Token", "one");
  // Replaces "one". The CR and the LF each become a space, so the rest stays part of the value and
  // starts no header of its own.
  r.SetHeader("X-Token", "two\r\nSet-Cookie: evil=1");
  r.SetHeader("bad name", "dropped");
  // The value is escaped to "a+b%3Bc", while the path and domain just lose their bad bytes: "/p;x"
  // becomes "/px".
  r.SetCookie("token", "a b;c", 3600, "/p;x", "example.com\n", true, true);
  // A negative age is written as Max-Age=0; an age of 0, as in the last case below, writes no
  // Max-Age at all.
  r.SetCookie("token", "v", -5, "", "", false, false);
  // An empty name and one with ";" are not tokens, so neither call adds to Answer.
  r.SetCookie("", "v", 0, "", "", false, false);
  r.SetCookie("bad;name", "v", 0, "", "", false, false);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"X-Token", "two  Set-Cookie: evil=1"},
      {"Set-Cookie", "token=a+b%3Bc; Path=/px; Domain=example.com; Max-Age=3600; HttpOnly; Secure"},
      {"Set-Cookie", "token=v; Max-Age=0"},
  };
  EXPECT_EQ(ex.Answer, want);

  // Without AddHeader a cookie goes by SetHeader.
  FakeExchange only;
  RequestCallbacks cb = only.Callbacks();
  // Assigning nullptr empties the std::function, which sends SetCookie down its SetHeader branch.
  cb.AddHeader = nullptr;
  CallbackRequest(std::move(cb)).SetCookie("token", "v", 0, "", "", false, false);
  EXPECT_EQ(only.Answer,
            (std::vector<std::pair<std::string, std::string>>{{"Set-Cookie", "token=v"}}));
}

}  // namespace
}  // namespace veltra::core::adapter
