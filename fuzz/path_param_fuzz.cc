// Routing and path parameters over a small route table. The request target
// is the input itself when it starts with '/', otherwise the input placed
// as the last segment of "/api/kickout/". For any target:
//   - a path with a malformed escape is answered 400, a path that matches no
//     route 404, and otherwise the route a plain reference matcher picks
//     runs (static segments before parameters, compared after decoding);
//   - each parameter is its raw segment percent-decoded with '+' kept, never
//     longer than the segment; an encoded '/' stays inside its segment;
//   - names the route does not have give empty values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/fuzz/fuzz_check.h"
#include "veltra/fuzz/url_reference.h"
#include "veltra/platform/http/decode.h"
#include "veltra/platform/http/engine.h"

namespace {

namespace http = veltra::platform::http;

struct Route {
  std::string_view pattern;
  std::vector<std::string_view> segments;  // after the leading '/'
};

const std::vector<Route>& Routes() {
  static const auto* routes = [] {
    auto* v = new std::vector<Route>();
    for (std::string_view p : {"/api/kickout/:user_id", "/a/:x/b/:y", "/static/path", "/static/:p",
                               "/caf\xc3\xa9/:id/", "/"}) {
      std::vector<std::string_view> segs = veltra::fuzz::RefSplit(p.substr(1), '/');
      v->push_back({p, segs});
    }
    return v;
  }();
  return *routes;
}

// The expected match: the route's pattern and its raw parameter segments.
struct Match {
  std::string_view pattern;
  std::vector<std::pair<std::string_view, std::string_view>> params;  // name, raw segment
};
const Match* expected = nullptr;
bool ran = false;

const http::Engine& TheEngine() {
  static const auto* engine = [] {
    auto e = http::Engine::New();
    for (const Route& r : Routes()) {
      e->GET(r.pattern, [](http::Context& c) {
        FUZZ_CHECK(expected != nullptr);
        FUZZ_CHECK(c.FullPath() == expected->pattern);
        for (const auto& [name, raw] : expected->params) {
          const auto want = veltra::fuzz::RefUnescape(raw, /*plus_is_space=*/false);
          FUZZ_CHECK(want.has_value());
          FUZZ_CHECK(c.Param(name) == *want);
          FUZZ_CHECK(c.Param(name).size() <= raw.size());
        }
        FUZZ_CHECK(c.Param("nope").empty());
        FUZZ_CHECK(c.Param("").empty());
        ran = true;
      });
    }
    return new std::shared_ptr<http::Engine>(std::move(e));
  }();
  return **engine;
}

// Static segments first; a route's parameters match one non-empty segment.
std::optional<Match> Reference(std::string_view path) {
  const std::vector<std::string_view> segs = veltra::fuzz::RefSplit(path.substr(1), '/');
  std::optional<Match> by_param;
  for (const Route& r : Routes()) {
    if (r.segments.size() != segs.size()) continue;
    Match m{r.pattern, {}};
    bool ok = true;
    bool has_param = false;
    for (size_t i = 0; ok && i < segs.size(); ++i) {
      std::string_view want = r.segments[i];
      if (!want.empty() && want.front() == ':') {
        ok = !segs[i].empty();
        m.params.emplace_back(want.substr(1), segs[i]);
        has_param = true;
      } else {
        ok = veltra::fuzz::RefUnescape(segs[i], false) == std::string(want);
      }
    }
    if (!ok) continue;
    if (!has_param) return m;  // a wholly static route wins
    if (!by_param) by_param = m;
  }
  return by_param;
}

// True when every byte of `path` may stand unescaped in a request path:
// letters, digits, "-._~!$&'()*+,;=:@/" and the "%" of an escape.
bool PathBytesAllowed(std::string_view path) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/%";
  for (const char c : path) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Request r;
  r.target = !in.empty() && in.front() == '/' ? std::string(in) : "/api/kickout/" + std::string(in);
  const std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));

  std::optional<Match> want;
  const bool valid = PathBytesAllowed(path) && veltra::fuzz::RefUnescape(path, false).has_value();
  if (valid) want = Reference(path);
  expected = want ? &*want : nullptr;
  ran = false;
  const http::Response answer = TheEngine().Serve(r);
  expected = nullptr;

  if (!valid) {
    FUZZ_CHECK(answer.status == 400);
    FUZZ_CHECK(!ran);
  } else if (!want) {
    if (answer.status != 404) veltra::fuzz::Dump("target", r.target);
    FUZZ_CHECK(answer.status == 404);
    FUZZ_CHECK(!ran);
  } else {
    if (!ran) veltra::fuzz::Dump("target", r.target);
    FUZZ_CHECK(ran);
    FUZZ_CHECK(answer.status == 200);
  }
  return 0;
}
