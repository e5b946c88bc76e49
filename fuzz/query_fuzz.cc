// Query strings and urlencoded form bodies. For any input:
//   - ParseQuery gives exactly the pairs of a plain reference parser, each
//     decoded text no longer than its raw text, all of them together no
//     longer than the input;
//   - a request's Query(name) and an urlencoded body's PostForm(name) give
//     the first value of that name among the first kMaxPairs pairs, and
//     PostForm never reads the query;
//   - pairs cut from the input and escaped (by AppendQueryEscaped, and by a
//     minimal escaper that leaves every byte but "%&=+ " as it is) decode
//     back to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/fuzz/fuzz_check.h"
#include "veltra/fuzz/url_reference.h"
#include "veltra/platform/http/decode.h"
#include "veltra/platform/http/engine.h"

namespace {

namespace http = veltra::platform::http;
using veltra::fuzz::Pairs;

// What the handlers compare against while one request is served.
struct Expectation {
  const Pairs* Pairs = nullptr;
  bool Ran = false;
};
Expectation* current = nullptr;

// The first values of the names in `pairs` (at most 16 names), and a name
// that is absent.
void CheckFirstValues(std::string_view (http::Context::*lookup)(std::string_view) const,
                      const http::Context& c) {
  const Pairs& pairs = *current->Pairs;
  size_t checked = 0;
  for (size_t i = 0; i < pairs.size() && checked < 16; ++i) {
    if (veltra::fuzz::RefFirst(pairs, pairs[i].first) != pairs[i].second) continue;
    VELTRA_FUZZ_CHECK((c.*lookup)(pairs[i].first) == pairs[i].second);
    ++checked;
  }
  if (!veltra::fuzz::RefFirst(pairs, "\xff-absent"))
    VELTRA_FUZZ_CHECK((c.*lookup)("\xff-absent").empty());
  current->Ran = true;
}

const http::Engine& TheEngine() {
  static const auto* engine = [] {
    auto e = http::Engine::New();
    e->GET("/q", [](http::Context& c) { CheckFirstValues(&http::Context::Query, c); });
    e->POST("/f", [](http::Context& c) {
      CheckFirstValues(&http::Context::PostForm, c);
      // The query holds a name that the body never has.
      VELTRA_FUZZ_CHECK(c.Query("\xfe-query-only") == "q");
      const auto inBody = veltra::fuzz::RefFirst(*current->Pairs, "\xfe-query-only");
      VELTRA_FUZZ_CHECK(c.PostForm("\xfe-query-only") == (inBody ? *inBody : ""));
    });
    return new std::shared_ptr<http::Engine>(std::move(e));
  }();
  return **engine;
}

Pairs Parse(std::string_view raw) {
  std::vector<http::KeyValue> kvs;
  std::string storage = "left over";
  http::ParseQuery(raw, kvs, storage);
  Pairs out;
  size_t total = 0;
  for (const auto& kv : kvs) {
    out.emplace_back(kv.Key, kv.Value);
    total += kv.Key.size() + kv.Value.size();
  }
  VELTRA_FUZZ_CHECK(total <= raw.size());
  return out;
}

// Escapes only the bytes that would change how a pair splits or decodes.
std::string MinimalEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ') {
      out.push_back('+');
    } else if (c == '%' || c == '&' || c == '=' || c == '+') {
      static constexpr char kHex[] = "0123456789abcdef";
      out.push_back('%');
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void CheckGenerated(std::string_view in) {
  const std::vector<std::string_view> pieces = veltra::fuzz::Pieces(in, 16);
  Pairs want;
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) want.emplace_back(pieces[i], pieces[i + 1]);
  for (int escaper = 0; escaper < 2; ++escaper) {
    std::string raw;
    for (const auto& [k, v] : want) {
      if (!raw.empty()) raw.push_back('&');
      if (escaper == 0) {
        http::AppendQueryEscaped(raw, k);
        raw.push_back('=');
        http::AppendQueryEscaped(raw, v);
      } else {
        raw += MinimalEscape(k) + "=" + MinimalEscape(v);
      }
    }
    VELTRA_FUZZ_CHECK(Parse(raw) == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const Pairs want = veltra::fuzz::RefParseQuery(in);
  const Pairs got = Parse(in);
  if (got != want) {
    veltra::fuzz::Dump("query", in);
    VELTRA_FUZZ_CHECK(got == want);
  }
  for (const auto& [k, v] : got) VELTRA_FUZZ_CHECK(k.size() + v.size() <= in.size());

  // A request's Context parses the first kMaxPairs pairs only.
  const Pairs capped(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(want.size(), http::kMaxPairs)));
  Expectation e{&capped};
  current = &e;
  http::Request q;
  q.Target = "/q?" + std::string(in);
  TheEngine().Serve(q);
  VELTRA_FUZZ_CHECK(e.Ran);

  e.Ran = false;
  http::Request f;
  f.Method = "POST";
  f.Target = "/f?%FE-query-only=q";
  f.Headers = {{size % 2 ? "content-type" : "Content-Type",
                size % 3 ? "application/x-www-form-urlencoded"
                         : "Application/X-WWW-Form-Urlencoded ; charset=utf-8"}};
  f.Body = std::string(in);
  TheEngine().Serve(f);
  VELTRA_FUZZ_CHECK(e.Ran);
  current = nullptr;

  CheckGenerated(in);
  return 0;
}
