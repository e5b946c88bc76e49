// Cookies. The input is cut at NUL bytes into a cookie name and up to five
// Cookie header values. For any input:
//   - FindCookie agrees with a plain reference and answers a view into the
//     header it was given;
//   - a request's Cookie(name) is the first well-formed cookie of that name
//     across all Cookie headers (any letter case of the header name),
//     decoded as a query component, never longer than its raw value; empty
//     for an empty name or a value that does not decode;
//   - a cookie set by SetCookie and sent back by the client reads back as
//     the value that was set, whatever its bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/fuzz/fuzz_check.h"
#include "veltra/fuzz/url_reference.h"
#include "veltra/platform/http/decode.h"
#include "veltra/platform/http/engine.h"

namespace {

namespace http = veltra::platform::http;

std::function<void(http::Context&)> handler;

const http::Engine& TheEngine() {
  static const auto* engine = [] {
    auto e = http::Engine::New();
    e->GET("/c", [](http::Context& c) { handler(c); });
    return new std::shared_ptr<http::Engine>(std::move(e));
  }();
  return **engine;
}

std::string Expected(std::string_view name, const std::vector<std::string_view>& headers) {
  if (name.empty()) return "";
  for (std::string_view h : headers) {
    if (auto raw = veltra::fuzz::RefFindCookie(h, name)) {
      auto decoded = veltra::fuzz::RefUnescape(*raw, true);
      return decoded ? *decoded : "";
    }
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces = veltra::fuzz::Pieces(in, 6);
  const std::string_view name = pieces[0];
  std::vector<std::string_view> headers(pieces.begin() + 1, pieces.end());

  for (std::string_view h : headers) {
    std::string_view got;
    const bool found = http::FindCookie(h, name, got);
    const auto want = veltra::fuzz::RefFindCookie(h, name);
    VELTRA_FUZZ_CHECK(found == want.has_value());
    if (found) {
      VELTRA_FUZZ_CHECK(got == *want);
      VELTRA_FUZZ_CHECK(got.data() >= h.data() && got.data() + got.size() <= h.data() + h.size());
    }
  }

  // Cookie headers mixed with other fields.
  http::Request r;
  r.Target = "/c";
  r.Headers.emplace_back("X-Other", "a=b");
  for (size_t i = 0; i < headers.size(); ++i) {
    r.Headers.emplace_back(i % 2 ? "cookie" : "Cookie", std::string(headers[i]));
  }
  const std::string want = Expected(name, headers);
  bool ran = false;
  handler = [&](http::Context& c) {
    const std::string got = c.Cookie(name);
    if (got != want) {
      veltra::fuzz::Dump("name", name);
      for (std::string_view h : headers) veltra::fuzz::Dump("header", h);
      veltra::fuzz::Dump("got", got);
      VELTRA_FUZZ_CHECK(got == want);
    }
    for (std::string_view h : headers) {
      if (auto raw = veltra::fuzz::RefFindCookie(h, name)) {
        VELTRA_FUZZ_CHECK(got.size() <= raw->size());
        break;
      }
    }
    ran = true;
  };
  TheEngine().Serve(r);
  VELTRA_FUZZ_CHECK(ran);

  // Round trip: the first header piece as a value set under a fixed name,
  // and under the fuzzed name when that is an HTTP token.
  const std::string_view value = headers.empty() ? std::string_view() : headers[0];
  for (std::string_view cookieName : {std::string_view("sid"), name}) {
    handler = [&](http::Context& c) { c.SetCookie(cookieName, value, 60, "/", "", false, true); };
    http::Request set;
    set.Target = "/c";
    const http::Response answer = TheEngine().Serve(set);
    const std::string_view line = answer.Header("Set-Cookie");
    if (cookieName == "sid") VELTRA_FUZZ_CHECK(!line.empty());
    if (line.empty()) continue;  // not a token: no header at all
    VELTRA_FUZZ_CHECK(line.substr(0, cookieName.size() + 1) == std::string(cookieName) + "=");
    const std::string_view pair = line.substr(0, line.find(';'));
    http::Request back;
    back.Target = "/c";
    back.Headers.emplace_back("Cookie", std::string(pair));
    ran = false;
    handler = [&](http::Context& c) {
      VELTRA_FUZZ_CHECK(c.Cookie(cookieName) == value);
      ran = true;
    };
    TheEngine().Serve(back);
    VELTRA_FUZZ_CHECK(ran);
  }
  return 0;
}
