#include "veltra/platform/http/internal/protocol.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "veltra/base/decimal.h"
#include "veltra/platform/http/decode.h"
#include "veltra/platform/http/engine.h"
#include "veltra/platform/http/internal/deferral_host.h"
#include "veltra/platform/http/internal/http_metrics.h"
#include "veltra/platform/http/internal/request_log.h"
#include "veltra/platform/http/internal/served_context.h"
#include "veltra/platform/json/json.h"
#include "veltra/platform/log/log.h"

namespace veltra::platform::http::internal {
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
    uint32_t Pos = 0, Len = 0;
  };
  std::string Head;  // method, target, field names and values back to back
  Span Method, Target;
  std::vector<std::pair<Span, Span>> Fields;
  std::string Body;
  int Version = 11;
  bool HeaderDone = false;
  bool ExpectContinue = false;
  bool HasTransferEncoding = false;
  // A chunked body: the data left of the current chunk, and whether a CRLF
  // (ending the previous chunk's data) comes before the next chunk line.
  uint64_t ChunkLeft = 0;
  bool ChunkCrlf = false;

  void Clear() {
    Head.clear();
    Fields.clear();
    Body.clear();
    HeaderDone = ExpectContinue = HasTransferEncoding = ChunkCrlf = false;
    ChunkLeft = 0;
  }
  Span Add(std::string_view s) {
    Span sp{static_cast<uint32_t>(Head.size()), static_cast<uint32_t>(s.size())};
    Head.append(s);
    return sp;
  }
  std::string_view View(Span sp) const { return std::string_view(Head).substr(sp.Pos, sp.Len); }
};

class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(RequestStore& store) : store_(store) {}

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    store_.Method = store_.Add(method);
    store_.Target = store_.Add(target);
    store_.Version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (store_.HeaderDone) return;  // trailer fields of a chunked body are not kept
    store_.Fields.emplace_back(store_.Add(name), store_.Add(value));
    if (f == bhttp::field::expect && EqualsIgnoreCase(value, "100-continue")) {
      store_.ExpectContinue = true;
    } else if (f == bhttp::field::transfer_encoding) {
      store_.HasTransferEncoding = true;
    }
  }
  void on_header_impl(beast::error_code& ec) override {
    store_.HeaderDone = true;
    // A request body is framed by Content-Length or by a final chunked
    // coding; any other Transfer-Encoding leaves its length unknown.
    if (store_.HasTransferEncoding && !chunked()) ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // Room for what is declared, but only a little ahead of what arrives: a
    // client that merely announces a large body gets no large buffer.
    if (length)
      store_.Body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kKeepCapacity)));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    store_.Body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) override {
    store_.ChunkLeft = size;
    store_.ChunkCrlf = true;
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    store_.Body.append(body.data(), body.size());
    store_.ChunkLeft -= body.size();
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
    time_t Second = -1;
    char Text[64];
    size_t Size = 0;
  };
  thread_local Cache cache;
  time_t now = ::time(nullptr);
  if (now != cache.Second) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    cache.Size =
        strftime(cache.Text, sizeof cache.Text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    cache.Second = now;
  }
  out.append(cache.Text, cache.Size);
}

void ReleaseIfLarge(std::string& s) {
  if (s.capacity() > kKeepCapacity) std::string().swap(s);
}

template <typename T>
void ClearAndTrim(std::vector<T>& v) {
  if (v.capacity() * sizeof(T) > kKeepCapacity / 4) {
    std::vector<T>().swap(v);
  } else {
    v.clear();
  }
}

// How much of a chunked body's input, which starts at a chunk-size line
// ("[CRLF]size[;extensions]CRLF", after the last chunk's line its trailer
// section too), the parser may see next: the whole line (and trailer), so
// that the parser never holds back an unfinished one of its own. The
// bounds hold whatever the reads: a line over kChunkLineLimit gets 400, a
// trailer section (up to its closing empty line) over `HeaderLimit` 431.
struct ChunkScan {
  int Refuse = 0;   // the status that refuses the input
  size_t Show = 0;  // 0 while the line or trailer is unfinished
};

ChunkScan ScanChunkLine(std::string_view rest, bool crlfFirst, size_t headerLimit) {
  size_t at = 0;
  if (crlfFirst) {
    if (rest.size() < 2) return {};
    if (!rest.starts_with("\r\n")) return {0, rest.size()};  // the parser refuses it
    at = 2;
  }
  const std::string_view area = rest.substr(at);
  const size_t eol = area.substr(0, kChunkLineLimit + 2).find("\r\n");
  if (eol == std::string_view::npos) return {area.size() >= kChunkLineLimit + 2 ? 400 : 0, 0};
  const std::string_view line = area.substr(0, eol);
  size_t digits = 0;
  while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  const bool last = digits > 0 && line.find_first_not_of('0') >= digits;
  const size_t lineEnd = at + eol + 2;
  if (!last) return {0, lineEnd};
  const std::string_view trailer = rest.substr(lineEnd);
  if (trailer.starts_with("\r\n")) return {0, lineEnd + 2};
  const size_t end = trailer.substr(0, headerLimit).find("\r\n\r\n");
  if (end != std::string_view::npos) return {0, lineEnd + end + 4};
  return {trailer.size() >= headerLimit ? 431 : 0, 0};
}

}  // namespace

struct Protocol::Impl final : internal::DeferralHost, std::enable_shared_from_this<Impl> {
  Impl(const internal::EngineCore& e, std::string ip)
      : Engine(e),
        RemoteIp(std::move(ip)),
        HeaderLimit(e.GetOptions().HeaderLimit),
        BodyLimit(e.GetOptions().BodyLimit),
        OutputLimit(e.GetOptions().OutputLimit),
        Ctx(this) {}

  void Process();
  void Answer();
  void Finish();
  void AnswerError(int status);
  void Serialize(bool head, bool http10, bool keepAlive);
  void ShrinkInput();

  void resumable() override;
  std::shared_ptr<internal::DeferralHost> Share() override { return shared_from_this(); }

  const internal::EngineCore& Engine;
  const std::string RemoteIp;
  const size_t HeaderLimit;
  const size_t BodyLimit;
  const size_t OutputLimit;
  beast::flat_buffer In;
  std::string Out;
  std::optional<RequestParser> Parser;
  RequestStore Store;
  std::vector<internal::HeaderField> Fields;
  internal::ServedContext Ctx;
  bool Closing = false;
  bool Draining = false;
  bool ContinueSent = false;
  uint64_t Begun = 0;
  // Bytes of the current request's header the parser has taken so far.
  size_t HeaderUsed = 0;

  // How the answer of the request being handled is framed; `Waiting` while
  // it is deferred and its Completion is awaited.
  bool AnswerFailed = false;
  bool AnswerKeepAlive = false;
  bool AnswerHttp10 = false;
  bool Waiting = false;

  // Where a completed deferral is announced (Attach); `Ioc` under `WakeMu`
  // as completions come from any thread, `OnResumable` on the I/O thread only.
  std::mutex WakeMu;
  boost::asio::io_context* Ioc = nullptr;
  std::function<void()> OnResumable;
};

void Protocol::Impl::resumable() {
  std::lock_guard lock(WakeMu);
  if (Ioc == nullptr) return;
  boost::asio::post(*Ioc, [self = shared_from_this()] {
    if (self->OnResumable) self->OnResumable();
  });
}

void Protocol::Impl::Process() {
  while (!Closing && !Waiting && In.size() > 0) {
    if (!Parser) {
      // Back-pressure: the client takes the answers it has first.
      if (Out.size() > OutputLimit) break;
      if (Draining) {
        Closing = true;
        break;
      }
      Store.Clear();
      Parser.emplace(Store);
      Parser->header_limit(static_cast<std::uint32_t>(
          std::min<size_t>(HeaderLimit, std::numeric_limits<std::uint32_t>::max())));
      HeaderUsed = 0;
      Parser->body_limit(static_cast<std::uint64_t>(BodyLimit));
      // One step per call (the header, then the body or one chunk line or
      // the data of one chunk), so that each is shown the parser in bounds.
      Parser->eager(false);
      ContinueSent = false;
      ++Begun;
    }
    // The header limit holds for the request line and fields together,
    // however they arrive. The parser applies its limit only to what one
    // call shows it, and what it has taken leaves the buffer, so while the
    // header is unfinished it is shown only what is left of the limit; a
    // header that has not ended within that is over it.
    const boost::asio::const_buffer data = In.data();
    const bool inHeader = !Parser->is_header_done();
    size_t window = data.size();
    size_t left = 0;
    if (inHeader) {
      left = HeaderLimit - HeaderUsed;
      if (left == 0) {
        AnswerError(431);
        break;
      }
      window = std::min(window, left);
    } else if (Parser->chunked()) {
      if (Store.ChunkLeft > 0) {
        window = static_cast<size_t>(std::min<uint64_t>(window, Store.ChunkLeft));
      } else {
        const ChunkScan scan =
            ScanChunkLine(std::string_view(static_cast<const char*>(data.data()), data.size()),
                          Store.ChunkCrlf, HeaderLimit);
        if (scan.Refuse != 0) {
          AnswerError(scan.Refuse);
          break;
        }
        if (scan.Show == 0) break;
        window = scan.Show;
      }
    }
    beast::error_code ec;
    size_t used = Parser->put(boost::asio::const_buffer(data.data(), window), ec);
    In.consume(used);
    if (inHeader && !Parser->is_header_done()) {
      HeaderUsed += used;
      if ((!ec || ec == bhttp::error::need_more) && window == left) ec = bhttp::error::header_limit;
    }
    if (ec == bhttp::error::need_more) {
      // A header that ended within a shortened view: its body is next.
      if (window < data.size() && Parser->is_header_done()) continue;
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
    if (Parser->is_done()) {
      Answer();
      Parser.reset();
    } else if (used == 0) {
      break;
    }
  }
  // A client that asked to be told to go on gets one interim answer once its
  // header is accepted and the body is still to come.
  if (!Closing && Parser && Parser->is_header_done() && Store.ExpectContinue &&
      Store.Version >= 11 && !ContinueSent) {
    Out.append("HTTP/1.1 100 Continue\r\n\r\n");
    ContinueSent = true;
  }
}

void Protocol::Impl::Answer() {
  Fields.clear();
  for (const auto& [name, value] : Store.Fields) {
    Fields.push_back({Store.View(name), Store.View(value)});
  }
  const bool keepAlive = Parser->keep_alive();
  const bool http10 = Store.Version < 11;
  // `ctx` was reset after the previous request.
  const internal::RequestView request{Store.View(Store.Method), Store.View(Store.Target), Fields,
                                      Store.Body, RemoteIp};
  if (Engine.Metrics() != nullptr) Ctx.NoteStart(std::chrono::steady_clock::now());
  if (!Engine.Bind(Ctx, request)) {
    AnswerError(400);
    Ctx.Reset();
    return;
  }
  const char* failure = nullptr;
  std::string what;
  try {
    Ctx.Next();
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
    line.append(" escaped the handlers of ").append(Ctx.Method()).append(" ").append(Ctx.Path());
    log::Println(line);
  }
  AnswerFailed = failure != nullptr;
  AnswerKeepAlive = keepAlive;
  AnswerHttp10 = http10;
  // A deferred Context is the Completion's holder's until it completes (it
  // may have already: Resume is then posted to this thread).
  if (Ctx.IsDeferred()) {
    Waiting = true;
    return;
  }
  Finish();
}

void Protocol::Impl::Finish() {
  const bool keepAlive = AnswerKeepAlive && !Draining;
  if (AnswerFailed) {
    Closing = true;
  } else {
    if (internal::HttpMetrics* m = Engine.Metrics(); m != nullptr) {
      m->Answered(Ctx.MatchedRoute(), Ctx.StatusCode(),
                  std::chrono::steady_clock::now() - Ctx.Start());
    }
    if (!keepAlive) Closing = true;
    Serialize(Ctx.Method() == "HEAD", AnswerHttp10, keepAlive);
  }
  Ctx.Reset();
  ReleaseIfLarge(Store.Body);
  ReleaseIfLarge(Store.Head);
  ClearAndTrim(Store.Fields);
  ClearAndTrim(Fields);
}

void Protocol::Impl::ShrinkInput() {
  if (!Parser && In.size() == 0 && In.capacity() > kKeepCapacity) In.shrink_to_fit();
}

void Protocol::Impl::Serialize(bool head, bool http10, bool keepAlive) {
  const int status = Ctx.StatusCode();
  AppendStatusLine(Out, status);
  AppendDate(Out);
  Ctx.ForEachResponseHeader([&](std::string_view name, std::string_view value) {
    Out.append(name).append(": ").append(value).append("\r\n");
  });
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless) {
    Out.append("Content-Length: ");
    base::AppendDecimal(Out, static_cast<uint64_t>(Ctx.ResponseBody().size()));
    Out.append("\r\n");
  }
  if (!keepAlive) {
    Out.append("Connection: close\r\n");
  } else if (http10) {
    Out.append("Connection: keep-alive\r\n");
  }
  Out.append("\r\n");
  if (!bodiless && !head) Out.append(Ctx.ResponseBody());
}

void Protocol::Impl::AnswerError(int status) {
  if (internal::HttpMetrics* m = Engine.Metrics(); m != nullptr) m->Refused(status);
  const std::string& line = StatusLine(status);
  // The body repeats the status line's code and reason: "400 Bad Request".
  std::string_view text = std::string_view(line).substr(9, line.size() - 11);
  AppendStatusLine(Out, status);
  AppendDate(Out);
  Out.append("Content-Type: text/plain; charset=utf-8\r\nContent-Length: ");
  base::AppendDecimal(Out, static_cast<uint64_t>(text.size()));
  Out.append("\r\nConnection: close\r\n\r\n");
  Out.append(text);
  Closing = true;
  Parser.reset();
}

Protocol::Protocol(const internal::EngineCore& engine, std::string remoteIp)
    : impl_(std::make_shared<Impl>(engine, std::move(remoteIp))) {}

Protocol::~Protocol() {
  std::lock_guard lock(impl_->WakeMu);
  impl_->Ioc = nullptr;
  impl_->OnResumable = nullptr;
}

void Protocol::Attach(boost::asio::io_context& ioc, std::function<void()> resumable) {
  std::lock_guard lock(impl_->WakeMu);
  impl_->Ioc = &ioc;
  impl_->OnResumable = std::move(resumable);
}

bool Protocol::Deferred() const { return impl_->Waiting; }

bool Protocol::Resume() {
  Impl& p = *impl_;
  if (!p.Waiting || p.Outstanding()) return false;
  p.Waiting = false;
  internal::RequestLog::WriteDeferred(p.Ctx);
  p.Finish();
  p.Process();
  p.ShrinkInput();
  return true;
}

void Protocol::Drain() {
  Impl& p = *impl_;
  p.Draining = true;
  if (!p.Parser && !p.Waiting) p.Closing = true;
}

bool Protocol::WantsInput() const {
  const Impl& p = *impl_;
  return !p.Closing && !p.Waiting && p.Out.empty();
}

bool Protocol::Idle() const {
  const Impl& p = *impl_;
  return !p.Closing && !p.Waiting && !p.Parser && p.Out.empty();
}

std::span<char> Protocol::ReadSpace() {
  auto b = impl_->In.prepare(kReadChunk);
  return {static_cast<char*>(b.data()), b.size()};
}

void Protocol::Received(size_t n) {
  impl_->In.commit(n);
  impl_->Process();
  impl_->ShrinkInput();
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

std::string_view Protocol::Output() const { return impl_->Out; }

void Protocol::OutputSent() {
  Impl& p = *impl_;
  p.Out.clear();
  ReleaseIfLarge(p.Out);
  // Requests held back while the output was full.
  if (p.In.size() > 0) {
    p.Process();
    p.ShrinkInput();
  }
}

bool Protocol::Closing() const { return impl_->Closing; }

bool Protocol::InRequest() const { return impl_->Parser.has_value(); }

uint64_t Protocol::RequestsBegun() const { return impl_->Begun; }

}  // namespace veltra::platform::http::internal
