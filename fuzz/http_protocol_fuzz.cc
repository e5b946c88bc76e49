// The wire protocol of one connection, fed arbitrary bytes. Properties:
//   - the answers do not depend on how the bytes are cut into reads: the
//     input fed at once and fed in small pieces gives the same output
//     (apart from the Date header and interim "100 Continue" answers) and
//     the same closing state. The one allowed difference: a malformed
//     request whose header has not ended may be refused as soon as enough
//     of it is seen at once, while fed in small reads it waits for the end
//     of its header; the run that has not answered yet must then still be
//     inside that request, its output a prefix of the other's, or, when
//     that header does not end within the header limit, it has answered 431
//     where the other answered 400;
//   - the output is a sequence of whole answers: a status line, header
//     lines "Name: value" without CR, LF or NUL inside (request bytes that
//     the handlers copy into answer headers included), Content-Length
//     framing the body exactly; never more answers than requests begun;
//   - an answer that says "Connection: close" is the last one, and the
//     connection is then closing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "veltra/fuzz/fuzz_check.h"
#include "veltra/platform/http/engine.h"
#include "veltra/platform/http/internal/protocol.h"

namespace {

namespace http = veltra::platform::http;

const http::Engine& TheEngine() {
  static const auto* engine = [] {
    http::Options options;
    options.HeaderLimit = 1024;  // small, so that the limits are reached
    options.BodyLimit = 4096;
    options.OutputLimit = 512;  // pipelined requests wait for the output to be sent
    auto e = http::Engine::New(options);
    auto echo = [](http::Context& c) {
      c.SetHeader("X-Echo", c.Header("h"));
      c.SetCookie("c", c.Query("c"), 60, c.Query("path"), "", false, true);
      c.JSON(
          200,
          {{"p", c.Param("p")}, {"q", c.Query("q")}, {"f", c.PostForm("f")}, {"c", c.Cookie("c")}});
    };
    e->GET("/echo/:p", echo);
    e->POST("/echo/:p", echo);
    e->POST("/login", [](http::Context& c) {
      std::string_view id = c.PostForm("user_id");
      if (id.empty()) {
        c.JSON(400, {{"error", "user_id is required"}});
      } else {
        c.JSON(200, {{"token", id}});
      }
    });
    return new std::shared_ptr<http::Engine>(std::move(e));
  }();
  return **engine;
}

// The output without Date lines and without interim 100 answers (which
// follow the previous answer's body directly).
std::string Comparable(std::string_view out) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string s;
  for (size_t at; (at = out.find(kContinue)) != std::string_view::npos;) {
    s.append(out.substr(0, at));
    out.remove_prefix(at + kContinue.size());
  }
  s.append(out);
  for (size_t at; (at = s.find("\r\nDate: ")) != std::string::npos;) {
    const size_t eol = s.find("\r\n", at + 2);
    s.erase(at, (eol == std::string::npos ? s.size() : eol) - at);
  }
  return s;
}

struct Run {
  std::string Output;
  bool Closing = false;
  bool InRequest = false;
  uint64_t Begun = 0;
};

// Feeds `in` in reads of the sizes `cut` gives, stopping once closing.
template <typename Cut>
Run Feed(std::string_view in, Cut cut) {
  http::internal::Protocol p(TheEngine(), "127.0.0.1");
  Run r;
  size_t i = 0;
  while (!in.empty() && !p.Closing()) {
    std::span<char> space = p.ReadSpace();
    VELTRA_FUZZ_CHECK(!space.empty());
    const size_t n = std::min({space.size(), in.size(), static_cast<size_t>(cut(i++))});
    std::memcpy(space.data(), in.data(), n);
    in.remove_prefix(n);
    p.Received(n);
    // Sending the output lets the requests held back behind it go on.
    while (!p.Output().empty()) {
      r.Output.append(p.Output());
      p.OutputSent();
    }
  }
  r.Closing = p.Closing();
  r.InRequest = p.InRequest();
  r.Begun = p.RequestsBegun();
  return r;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Walks the answers; fails the run on any framing fault.
void CheckFraming(std::string_view out, const Run& run, bool hasHead) {
  uint64_t answers = 0;
  while (!out.empty()) {
    VELTRA_FUZZ_CHECK(out.substr(0, 9) == "HTTP/1.1 ");
    const size_t eol = out.find("\r\n");
    VELTRA_FUZZ_CHECK(eol != std::string_view::npos);
    const std::string_view statusLine = out.substr(0, eol);
    VELTRA_FUZZ_CHECK(statusLine.size() >= 13 && statusLine[12] == ' ');
    int status = 0;
    for (char c : statusLine.substr(9, 3)) {
      VELTRA_FUZZ_CHECK(c >= '0' && c <= '9');
      status = status * 10 + (c - '0');
    }
    out.remove_prefix(eol + 2);
    long contentLength = -1;
    bool close = false;
    for (;;) {
      const size_t end = out.find("\r\n");
      VELTRA_FUZZ_CHECK(end != std::string_view::npos);
      const std::string_view line = out.substr(0, end);
      out.remove_prefix(end + 2);
      if (line.empty()) break;
      const size_t colon = line.find(':');
      VELTRA_FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
      for (char c : line.substr(0, colon)) VELTRA_FUZZ_CHECK(IsTokenChar(c));
      VELTRA_FUZZ_CHECK(line.substr(colon, 2) == ": " || line.size() == colon + 1);
      for (char c : line) VELTRA_FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(std::min(line.size(), colon + 2));
      if (name == "Content-Length") {
        VELTRA_FUZZ_CHECK(!value.empty() && value.size() < 12);
        contentLength = 0;
        for (char c : value) {
          VELTRA_FUZZ_CHECK(c >= '0' && c <= '9');
          contentLength = contentLength * 10 + (c - '0');
        }
      }
      if (name == "Connection" && value == "close") close = true;
    }
    if (status == 100) continue;  // interim: no body, not counted
    ++answers;
    if (status >= 200 && status != 204 && status != 304) {
      VELTRA_FUZZ_CHECK(contentLength >= 0);
      if (!hasHead) {
        VELTRA_FUZZ_CHECK(out.size() >= static_cast<size_t>(contentLength));
        out.remove_prefix(static_cast<size_t>(contentLength));
      } else {
        return;  // a HEAD answer has no body: framing cannot be followed further
      }
    }
    if (close) {
      VELTRA_FUZZ_CHECK(out.empty());
      VELTRA_FUZZ_CHECK(run.Closing);
    }
  }
  VELTRA_FUZZ_CHECK(answers <= run.Begun);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Run whole = Feed(in, [](size_t) -> size_t { return SIZE_MAX; });
  const Run pieces = Feed(in, [&](size_t i) -> size_t { return 1 + data[(i * 7) % size] % 23; });

  const bool hasHead = in.find("HEAD") != std::string_view::npos;
  CheckFraming(whole.Output, whole, hasHead);
  CheckFraming(pieces.Output, pieces, hasHead);

  const std::string a = Comparable(whole.Output);
  const std::string b = Comparable(pieces.Output);
  // Which run is waiting for more of a request that the other refused.
  const bool piecesBehind = !pieces.Closing && pieces.InRequest && whole.Closing &&
                            a.size() > b.size() && a.compare(0, b.size(), b) == 0;
  const bool wholeBehind = !whole.Closing && whole.InRequest && pieces.Closing &&
                           b.size() > a.size() && b.compare(0, a.size(), a) == 0;
  if (piecesBehind || wholeBehind) return 0;
  if (a != b) {
    // Where the runs part: the start of the first answer that differs.
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    while (at > 0 && !std::string_view(a).substr(at).starts_with("HTTP/1.1 ")) --at;
    const std::string_view aRest = std::string_view(a).substr(at);
    const std::string_view bRest = std::string_view(b).substr(at);
    // The same allowance once the waiting run reaches the header limit: a
    // malformed request whose header does not end within the limit gets 400
    // where the fault is seen at once and 431 where the header came in small
    // reads (it is both), the last answer of each run.
    if (whole.Closing && pieces.Closing && aRest.starts_with("HTTP/1.1 400 ") &&
        bRest.starts_with("HTTP/1.1 431 ")) {
      return 0;
    }
    // The header limit counts the whole header however it arrives
    // (regress-header-limit-split, regress-header-limit-pipelined), so the
    // runs may not otherwise part where one of them answers 431. Set this to
    // let them, when looking for other faults while the limit is broken.
    constexpr bool kHeaderLimitDependsOnReads = false;
    static constexpr std::string_view k431 = "HTTP/1.1 431 ";
    if (kHeaderLimitDependsOnReads && (aRest.starts_with(k431) || bRest.starts_with(k431))) {
      return 0;
    }
  }
  if (a != b || whole.Closing != pieces.Closing) {
    veltra::fuzz::Dump("input", in);
    veltra::fuzz::Dump("fed at once", a);
    veltra::fuzz::Dump("fed in pieces", b);
    VELTRA_FUZZ_CHECK(a == b);
    VELTRA_FUZZ_CHECK(whole.Closing == pieces.Closing);
  }
  return 0;
}
