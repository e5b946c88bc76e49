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
  std::string_view Pattern;
  std::vector<std::string_view> Segments;  // after the leading '/'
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
  std::string_view Pattern;
  std::vector<std::pair<std::string_view, std::string_view>> Params;  // name, raw segment
};
const Match* expected = nullptr;
bool ran = false;

const http::Engine& TheEngine() {
  static const auto* engine = [] {
    auto e = http::Engine::New();
    for (const Route& r : Routes()) {
      e->GET(r.Pattern, [](http::Context& c) {
        VELTRA_FUZZ_CHECK(expected != nullptr);
        VELTRA_FUZZ_CHECK(c.FullPath() == expected->Pattern);
        for (const auto& [name, raw] : expected->Params) {
          const auto want = veltra::fuzz::RefUnescape(raw, /*plus_is_space=*/false);
          VELTRA_FUZZ_CHECK(want.has_value());
          VELTRA_FUZZ_CHECK(c.Param(name) == *want);
          VELTRA_FUZZ_CHECK(c.Param(name).size() <= raw.size());
        }
        VELTRA_FUZZ_CHECK(c.Param("nope").empty());
        VELTRA_FUZZ_CHECK(c.Param("").empty());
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
  std::optional<Match> byParam;
  for (const Route& r : Routes()) {
    if (r.Segments.size() != segs.size()) continue;
    Match m{r.Pattern, {}};
    bool ok = true;
    bool hasParam = false;
    for (size_t i = 0; ok && i < segs.size(); ++i) {
      std::string_view want = r.Segments[i];
      if (!want.empty() && want.front() == ':') {
        ok = !segs[i].empty();
        m.Params.emplace_back(want.substr(1), segs[i]);
        hasParam = true;
      } else {
        ok = veltra::fuzz::RefUnescape(segs[i], false) == std::string(want);
      }
    }
    if (!ok) continue;
    if (!hasParam) return m;  // a wholly static route wins
    if (!byParam) byParam = m;
  }
  return byParam;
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
  r.Target = !in.empty() && in.front() == '/' ? std::string(in) : "/api/kickout/" + std::string(in);
  const std::string_view path = std::string_view(r.Target).substr(0, r.Target.find('?'));

  std::optional<Match> want;
  const bool valid = PathBytesAllowed(path) && veltra::fuzz::RefUnescape(path, false).has_value();
  if (valid) want = Reference(path);
  expected = want ? &*want : nullptr;
  ran = false;
  const http::Response answer = TheEngine().Serve(r);
  expected = nullptr;

  if (!valid) {
    VELTRA_FUZZ_CHECK(answer.Status == 400);
    VELTRA_FUZZ_CHECK(!ran);
  } else if (!want) {
    if (answer.Status != 404) veltra::fuzz::Dump("target", r.Target);
    VELTRA_FUZZ_CHECK(answer.Status == 404);
    VELTRA_FUZZ_CHECK(!ran);
  } else {
    if (!ran) veltra::fuzz::Dump("target", r.Target);
    VELTRA_FUZZ_CHECK(ran);
    VELTRA_FUZZ_CHECK(answer.Status == 200);
  }
  return 0;
}
