// multipart/form-data bodies. For any input (a boundary, a NUL byte, a
// body):
//   - ParseMultipart never crashes; on failure it leaves the caller's pairs
//     as they were; on success every value is a view into the body and no
//     name or value is longer than the body;
//   - a request's PostForm(name) is the first value the parser gives.
// And for a well-formed body built from pieces of the input (names quoted
// with backslash escapes, some parts file uploads, sometimes a preamble),
// the parser gives back exactly the named non-file parts, in order.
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

const Pairs* expected = nullptr;
bool ran = false;

const http::Engine& TheEngine() {
  static const auto* engine = [] {
    auto e = http::Engine::New();
    e->POST("/f", [](http::Context& c) {
      for (const auto& [k, v] : *expected) {
        if (veltra::fuzz::RefFirst(*expected, k) == v) VELTRA_FUZZ_CHECK(c.PostForm(k) == v);
      }
      if (!veltra::fuzz::RefFirst(*expected, "\xff")) VELTRA_FUZZ_CHECK(c.PostForm("\xff").empty());
      VELTRA_FUZZ_CHECK(c.Query("q") == "1");  // the query is still there
      ran = true;
    });
    return new std::shared_ptr<http::Engine>(std::move(e));
  }();
  return **engine;
}

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Parses and checks the invariants that hold for any body; the pairs on
// success, nothing on failure.
bool Parse(std::string_view body, std::string_view boundary, Pairs& out) {
  std::vector<http::KeyValue> kvs = {{"before", "kept"}};
  std::string storage = "left over";
  const bool ok = http::ParseMultipart(body, boundary, kvs, storage);
  VELTRA_FUZZ_CHECK(!kvs.empty() && kvs[0].Key == "before" && kvs[0].Value == "kept");
  if (!ok) {
    VELTRA_FUZZ_CHECK(kvs.size() == 1);
    return false;
  }
  for (size_t i = 1; i < kvs.size(); ++i) {
    VELTRA_FUZZ_CHECK(Inside(kvs[i].Value, body));
    VELTRA_FUZZ_CHECK(Inside(kvs[i].Key, body) || Inside(kvs[i].Key, storage));
    VELTRA_FUZZ_CHECK(!kvs[i].Key.empty() && kvs[i].Key.size() <= body.size());
    out.emplace_back(kvs[i].Key, kvs[i].Value);
  }
  return true;
}

void Serve(std::string_view contentType, std::string_view body, const Pairs& want) {
  http::Request r;
  r.Method = "POST";
  r.Target = "/f?q=1";
  r.Headers = {{"Content-Type", std::string(contentType)}};
  r.Body = std::string(body);
  expected = &want;
  ran = false;
  TheEngine().Serve(r);
  VELTRA_FUZZ_CHECK(ran);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void CheckGenerated(const std::vector<std::string_view>& pieces, bool preamble) {
  static constexpr std::string_view kBoundary = "XyZ-boundary-0123";
  const std::string delimiter = "\r\n--" + std::string(kBoundary);
  std::string body = preamble ? "preamble\r\n--" : "--";
  body += kBoundary;
  Pairs want;
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
    std::string_view name = pieces[i];
    std::string_view value = pieces[i + 1];
    if (name.find("\r\n") != std::string_view::npos) name = "crlf";
    if (value.find(delimiter) != std::string_view::npos || value.find(delimiter.substr(2)) == 0) {
      value = "delimiter";
    }
    const bool file = !name.empty() && name.front() == 'f';
    body += "\r\nContent-Disposition: form-data; name=" + Quote(name);
    if (file) body += "; filename=\"a.txt\"\r\nContent-Type: text/plain";
    body += "\r\n\r\n";
    body += value;
    body += delimiter;
    if (!file && !name.empty()) want.emplace_back(name, value);
  }
  body += "--\r\n";
  Pairs got;
  const bool ok = Parse(body, kBoundary, got);
  if (!ok || got != want) {
    veltra::fuzz::Dump("body", body);
    VELTRA_FUZZ_CHECK(ok);
    VELTRA_FUZZ_CHECK(got == want);
  }
  Serve("multipart/form-data; boundary=" + std::string(kBoundary), body, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string_view boundary = in.substr(0, nul);
  const std::string_view body = nul == std::string_view::npos ? "" : in.substr(nul + 1);

  Pairs got;
  Parse(body, boundary, got);

  // Through a request, with the boundary as the Content-Type sends it.
  const std::string contentType = "multipart/form-data; boundary=\"" + std::string(boundary) + "\"";
  Pairs viaHeader;
  Parse(body, http::ContentTypeParam(contentType, "boundary"), viaHeader);
  Serve(contentType, body, viaHeader);

  CheckGenerated(veltra::fuzz::Pieces(in, 16), size % 2 == 1);
  return 0;
}
