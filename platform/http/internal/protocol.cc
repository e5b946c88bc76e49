#include "veltra/platform/http/internal/protocol.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "veltra/platform/http/decode.h"
#include "veltra/platform/json/json.h"
#include "veltra/platform/log/log.h"

namespace veltra::platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr size_t kReadChunk = 8 * 1024;
// Buffers that grew past this for one large request are given back after it.
constexpr size_t kKeepCapacity = 64 * 1024;

// The request being parsed: its text is copied out of the read buffer so
// that the buffer can move and be reused while the request is handled.
struct RequestStore {
  struct Span {
    uint32_t pos = 0, len = 0;
  };
  std::string head;  // method, target, field names and values back to back
  Span method, target;
  std::vector<std::pair<Span, Span>> fields;
  std::string body;
  int version = 11;
  bool header_done = false;
  bool expect_continue = false;
  bool has_transfer_encoding = false;

  void Clear() {
    head.clear();
    fields.clear();
    body.clear();
    header_done = expect_continue = has_transfer_encoding = false;
  }
  Span Add(std::string_view s) {
    Span sp{static_cast<uint32_t>(head.size()), static_cast<uint32_t>(s.size())};
    head.append(s);
    return sp;
  }
  std::string_view View(Span sp) const { return std::string_view(head).substr(sp.pos, sp.len); }
};

class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(RequestStore& store) : store_(store) {}

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    store_.method = store_.Add(method);
    store_.target = store_.Add(target);
    store_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (store_.header_done) return;  // trailer fields of a chunked body are not kept
    store_.fields.emplace_back(store_.Add(name), store_.Add(value));
    if (f == bhttp::field::expect && EqualsIgnoreCase(value, "100-continue")) {
      store_.expect_continue = true;
    } else if (f == bhttp::field::transfer_encoding) {
      store_.has_transfer_encoding = true;
    }
  }
  void on_header_impl(beast::error_code& ec) override {
    store_.header_done = true;
    // A request body is framed by Content-Length or by a final chunked
    // coding; any other Transfer-Encoding leaves its length unknown.
    if (store_.has_transfer_encoding && !chunked()) ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // Room for what is declared, but only a little ahead of what arrives: a
    // client that merely announces a large body gets no large buffer.
    if (length)
      store_.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kKeepCapacity)));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    store_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    store_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  RequestStore& store_;
};

// "HTTP/1.1 200 OK\r\n" for every code from 100 to 599, built once.
const std::string& StatusLine(int status) {
  static const auto* lines = [] {
    auto* v = new std::array<std::string, 600>();
    for (int code = 100; code < 600; ++code) {
      std::string& line = (*v)[static_cast<size_t>(code)];
      line = "HTTP/1.1 " + std::to_string(code) + " ";
      beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
      if (bhttp::int_to_status(static_cast<unsigned>(code)) != bhttp::status::unknown) {
        line.append(reason.data(), reason.size());
      }
      line.append("\r\n");
    }
    return v;
  }();
  return (*lines)[static_cast<size_t>(status)];
}

void AppendStatusLine(std::string& out, int status) {
  if (status >= 100 && status < 600) {
    out.append(StatusLine(status));
    return;
  }
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.append(" \r\n");
}

// "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n", formatted once a second per
// thread.
void AppendDate(std::string& out) {
  struct Cache {
    time_t second = -1;
    char text[64];
    size_t size = 0;
  };
  thread_local Cache cache;
  time_t now = ::time(nullptr);
  if (now != cache.second) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    cache.size =
        strftime(cache.text, sizeof cache.text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    cache.second = now;
  }
  out.append(cache.text, cache.size);
}

void ReleaseIfLarge(std::string& s) {
  if (s.capacity() > kKeepCapacity) std::string().swap(s);
}

}  // namespace

struct Protocol::Impl {
  Impl(const Engine& e, std::string ip)
      : engine(e), remote_ip(std::move(ip)), header_limit(e.options().header_limit) {}

  void Process();
  void Answer();
  void AnswerError(int status);
  void Serialize(bool head, bool http10, bool keep_alive);

  const Engine& engine;
  const std::string remote_ip;
  const size_t header_limit;
  beast::flat_buffer in;
  std::string out;
  std::optional<RequestParser> parser;
  RequestStore store;
  std::vector<Context::Field> fields;
  Context ctx;
  bool closing = false;
  bool continue_sent = false;
  uint64_t begun = 0;
  // Bytes of the current request's header the parser has taken so far.
  size_t header_used = 0;
};

void Protocol::Impl::Process() {
  while (!closing && in.size() > 0) {
    if (!parser) {
      store.Clear();
      parser.emplace(store);
      parser->header_limit(static_cast<std::uint32_t>(
          std::min<size_t>(header_limit, std::numeric_limits<std::uint32_t>::max())));
      header_used = 0;
      parser->body_limit(static_cast<std::uint64_t>(engine.options().body_limit));
      parser->eager(true);
      continue_sent = false;
      ++begun;
    }
    // The header limit holds for the request line and fields together,
    // however they arrive. The parser applies its limit only to what one
    // call shows it, and what it has taken leaves the buffer, so while the
    // header is unfinished it is shown only what is left of the limit; a
    // header that has not ended within that is over it.
    const boost::asio::const_buffer data = in.data();
    const bool in_header = !parser->is_header_done();
    size_t window = data.size();
    size_t left = 0;
    if (in_header) {
      left = header_limit - header_used;
      if (left == 0) {
        AnswerError(431);
        break;
      }
      window = std::min(window, left);
    }
    beast::error_code ec;
    size_t used = parser->put(boost::asio::const_buffer(data.data(), window), ec);
    in.consume(used);
    if (in_header && !parser->is_header_done()) {
      header_used += used;
      if ((!ec || ec == bhttp::error::need_more) && window == left) ec = bhttp::error::header_limit;
    }
    if (ec == bhttp::error::need_more) {
      // A header that ended within a shortened view: its body is next.
      if (window < data.size() && parser->is_header_done()) continue;
      break;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        AnswerError(431);
      } else if (ec == bhttp::error::body_limit) {
        AnswerError(413);
      } else {
        AnswerError(400);
      }
      break;
    }
    if (parser->is_done()) {
      Answer();
      parser.reset();
    } else if (used == 0) {
      break;
    }
  }
  // A client that asked to be told to go on gets one interim answer once its
  // header is accepted and the body is still to come.
  if (!closing && parser && parser->is_header_done() && store.expect_continue &&
      store.version >= 11 && !continue_sent) {
    out.append("HTTP/1.1 100 Continue\r\n\r\n");
    continue_sent = true;
  }
}

void Protocol::Impl::Answer() {
  fields.clear();
  for (const auto& [name, value] : store.fields) {
    fields.push_back({store.View(name), store.View(value)});
  }
  const bool keep_alive = parser->keep_alive();
  const bool http10 = store.version < 11;
  // `ctx` was reset after the previous request.
  ctx.method_ = store.View(store.method);
  ctx.headers_ = fields;
  ctx.body_ = store.body;
  ctx.remote_ip_ = remote_ip;
  if (!ctx.SetTarget(store.View(store.target))) {
    AnswerError(400);
    ctx.Reset();
    return;
  }
  const char* failure = nullptr;
  std::string what;
  try {
    engine.Dispatch(ctx);
  } catch (const std::exception& e) {
    failure = "exception";
    what = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure != nullptr) {
    // Without a recovery handler there is no answer to give; like a broken
    // handler, the connection is dropped and serving goes on.
    std::string line = "[http] ";
    line.append(failure);
    if (!what.empty()) line.append(": ").append(what);
    line.append(" escaped the handlers of ").append(ctx.Method()).append(" ").append(ctx.Path());
    log::Println(line);
    closing = true;
  } else {
    if (!keep_alive) closing = true;
    Serialize(ctx.Method() == "HEAD", http10, keep_alive);
  }
  ctx.Reset();
  ReleaseIfLarge(store.body);
  ReleaseIfLarge(store.head);
}

void Protocol::Impl::Serialize(bool head, bool http10, bool keep_alive) {
  const int status = ctx.StatusCode();
  AppendStatusLine(out, status);
  AppendDate(out);
  ctx.ForEachResponseHeader([&](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  });
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless) {
    out.append("Content-Length: ");
    json::AppendInt(out, static_cast<int64_t>(ctx.ResponseBody().size()));
    out.append("\r\n");
  }
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (http10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (!bodiless && !head) out.append(ctx.ResponseBody());
}

void Protocol::Impl::AnswerError(int status) {
  const std::string& line = StatusLine(status);
  // The body repeats the status line's code and reason: "400 Bad Request".
  std::string_view text = std::string_view(line).substr(9, line.size() - 11);
  AppendStatusLine(out, status);
  AppendDate(out);
  out.append("Content-Type: text/plain; charset=utf-8\r\nContent-Length: ");
  json::AppendInt(out, static_cast<int64_t>(text.size()));
  out.append("\r\nConnection: close\r\n\r\n");
  out.append(text);
  closing = true;
  parser.reset();
}

Protocol::Protocol(const Engine& engine, std::string remote_ip)
    : impl_(std::make_unique<Impl>(engine, std::move(remote_ip))) {}

Protocol::~Protocol() = default;

std::span<char> Protocol::ReadSpace() {
  auto b = impl_->in.prepare(kReadChunk);
  return {static_cast<char*>(b.data()), b.size()};
}

void Protocol::Received(size_t n) {
  impl_->in.commit(n);
  impl_->Process();
  if (!impl_->parser && impl_->in.capacity() > kKeepCapacity && impl_->in.size() == 0) {
    impl_->in.shrink_to_fit();
  }
}

void Protocol::Feed(std::string_view data) {
  while (!data.empty() && !Closing()) {
    std::span<char> space = ReadSpace();
    size_t n = std::min(space.size(), data.size());
    std::memcpy(space.data(), data.data(), n);
    data.remove_prefix(n);
    Received(n);
  }
}

std::string_view Protocol::Output() const { return impl_->out; }

void Protocol::OutputSent() {
  impl_->out.clear();
  ReleaseIfLarge(impl_->out);
}

bool Protocol::Closing() const { return impl_->closing; }

bool Protocol::InRequest() const { return impl_->parser.has_value(); }

uint64_t Protocol::RequestsBegun() const { return impl_->begun; }

}  // namespace veltra::platform::http
