// One request being served, as its handlers see it: lookups on the request,
// a key-value store for the request's own values, control of the handler
// chain, and the answer being built.
//
// A Context belongs to one connection and is used by one thread at a time.
// Views it returns point into the request or into the Context and stay valid
// until the request's answer has been taken (for a deferred request: until
// its last Completion completed).
//
// Deferred answers. A handler that must wait for something (a network store)
// calls Defer and hands the Completion to whatever will finish the work:
//
//   void User(http::Context& c) {
//     store->GetAsync(key, [done = c.Defer()](Result r) mutable {
//       done.context().JSON(200, {{"value", *r}});
//       std::move(done).Complete();
//     });
//   }
//
// After the handler that called Defer returns, the rest of the chain does not
// run by itself, and the connection sends nothing and takes no further
// (pipelined) request until the Completion completes. Meanwhile the Context
// belongs to the Completion's holder, who may use it from any one thread at a
// time: read the request, run the rest of the chain (`context().Next()`),
// write the answer. Complete hands it back to the connection's I/O thread,
// which sends the answer the Context then holds. A connection has at most
// one request deferred at a time, so deferred requests are bounded by the
// connections (Options::MaxConnections). The engine's recovery middleware
// catches exceptions on the I/O thread only: code that runs the chain on
// another thread catches its own.
#ifndef VELTRA_PLATFORM_HTTP_CONTEXT_H_
#define VELTRA_PLATFORM_HTTP_CONTEXT_H_

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltra/platform/http/decode.h"
#include "veltra/platform/http/router.h"
#include "veltra/platform/json/json.h"

namespace veltra::platform::http {

class Context;

namespace internal {
class DeferralHost;
struct HeaderField;
struct RequestView;
}  // namespace internal

// The right and the duty to finish one deferred request (Context::Defer).
// Movable, not copyable: where a copyable callable is needed, hold it in a
// std::move_only_function or behind a std::shared_ptr.
class Completion {
 public:
  Completion(Completion&& other) noexcept;
  // Completes what this held, as the destructor does, then takes `other`.
  Completion& operator=(Completion&& other) noexcept;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  // Without Complete: the request is answered 500 with an empty body.
  ~Completion();

  // The deferred request. Valid until Complete (not on a moved-from or
  // completed Completion).
  Context& GetContext() const { return *context_; }

  // Hands the request back: the connection's own I/O thread sends whatever
  // answer the Context holds and goes on with the connection. Safe from any
  // thread. When the connection was closed meanwhile (the peer went away, a
  // timeout, the server stopped), this only releases the request. Nothing
  // may use the Context afterwards.
  void Complete() &&;

 protected:
  // Made by Context::Defer.
  Completion(Context* context, std::shared_ptr<internal::DeferralHost> host);

 private:
  void release();

  Context* context_ = nullptr;
  std::shared_ptr<internal::DeferralHost> host_;
};

class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // ---- The request.

  // The method as sent, e.g. "GET".
  std::string_view Method() const { return method_; }

  // The path of the request target as sent (still percent-encoded), without
  // the query.
  std::string_view Path() const { return path_; }

  // The query of the request target as sent, without the '?'.
  std::string_view RawQuery() const { return query_; }

  // The pattern of the matched route ("/api/kickout/:user_id"); empty when
  // no route matched.
  std::string_view FullPath() const;

  // The address of the peer (IP without port). Forwarding headers such as
  // X-Forwarded-For are not consulted: any client can send them.
  std::string ClientIP() const { return std::string(remoteIp_); }

  // The first value of request header `name`, matched ignoring letter
  // case; empty when absent.
  std::string_view Header(std::string_view name) const;

  // Every value of request header `name`, in the order received. The span
  // is valid until the next call of Headers.
  std::span<const std::string_view> Headers(std::string_view name) const;

  // The first value of query parameter `name`, decoded ('+' is a space);
  // empty when absent or without value. Pairs with a malformed escape are
  // skipped. The query is parsed on first use, once per request.
  std::string_view Query(std::string_view name) const;

  // The first value of form field `name` in the body: an
  // application/x-www-form-urlencoded body (decoded like the query) or a
  // multipart/form-data body (file parts excluded). Never the query. Empty
  // for other content types and for a malformed body.
  std::string_view PostForm(std::string_view name) const;

  // The value of path parameter `name` of the matched route, percent-decoded
  // ('+' stays '+', "%2F" is '/'); empty when the route has no such name.
  std::string_view Param(std::string_view name) const;

  // The value of the first well-formed cookie `name` across all Cookie
  // headers, decoded as a query component ('+' is a space). Empty when there
  // is none, when `name` is empty, or when its value does not decode.
  std::string Cookie(std::string_view name) const;

  // The request body.
  std::string_view Body() const { return body_; }

  // ---- Values kept for the rest of this request.

  // Stores `value` under `key`, replacing an earlier value of that key.
  void Set(std::string_view key, std::any value);

  // The value stored under `key`, or nullptr. The pointer stays valid until
  // the key is set again or the request ends.
  const std::any* Get(std::string_view key) const;

  // ---- The handler chain.

  // Runs the remaining handlers of the chain, then returns. A handler that
  // does not call Next lets the chain go on after it returns.
  void Next();

  // Stops the chain: no later handler runs. The current handlers finish.
  void Abort();
  bool IsAborted() const;

  // Abort with an answer of `status` and no body.
  void AbortWithStatus(int status);

  // Takes the request out of the handler chain until the returned
  // Completion completes (see the top of this file). May be called again by
  // a handler that a holder runs with Next: the answer then goes out once
  // every Completion completed.
  [[nodiscard]] Completion Defer();

  // True once a handler of this request called Defer. A middleware that
  // runs code after Next checks it there: when it turned true during Next,
  // the Context belongs to the Completion's holder and must not be touched.
  bool IsDeferred() const { return deferrals_.load(std::memory_order_relaxed) != 0; }

  // ---- The answer.

  // Sets the status (100 to 999, else throws base::Fault). Default 200.
  void Status(int status);
  int StatusCode() const { return status_; }

  // True once JSON, Data or AbortWithStatus wrote an answer.
  bool Written() const { return written_; }

  // Answers `status` with the compact JSON object of `members`, keys in
  // ascending byte order (`members` is sorted in place). Sets Content-Type
  // "application/json; charset=utf-8" unless the answer has one already.
  void JSON(int status, std::span<json::Member> members);
  void JSON(int status, std::initializer_list<json::Member> members);

  // Answers `status` with `body`; sets Content-Type to `content_type`
  // unless that is empty.
  void Data(int status, std::string_view contentType, std::string body);

  // Sets answer header `name` to `value`, replacing earlier values of that
  // name; AddHeader keeps them. Carriage returns, line feeds and NULs in a
  // value become spaces; a name that is not an HTTP token is ignored.
  // Content-Length, Transfer-Encoding and Connection are the engine's own
  // and ignored here.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);

  // The first value of answer header `name`; empty when absent.
  std::string_view ResponseHeader(std::string_view name) const;

  // Adds a Set-Cookie header "name=value" with `value` escaped as a query
  // component. `max_age` > 0 adds Max-Age, < 0 adds Max-Age=0 (delete), 0
  // makes a session cookie. Empty `path` or `domain` leave those attributes
  // out (control characters and ';' are dropped from them). A name that is
  // not an HTTP token gives no header.
  void SetCookie(std::string_view name, std::string_view value, int64_t maxAge,
                 std::string_view path, std::string_view domain, bool secure, bool httpOnly);

  // The answer's body so far.
  std::string_view ResponseBody() const { return bodyOut_; }

  // Calls `fn(name, value)` for each answer header in order.
  template <typename Fn>
  void ForEachResponseHeader(Fn&& fn) const {
    for (const OutField& f : outFields_) {
      if (!f.Removed) {
        fn(std::string_view(outArena_).substr(f.NamePos, f.NameLen),
           std::string_view(outArena_).substr(f.ValuePos, f.ValueLen));
      }
    }
  }

 protected:
  // The engine's side (internal::ServedContext, the only kind of Context):
  // `host` serves the request while it is deferred.
  explicit Context(internal::DeferralHost* host);
  bool bind(const internal::RequestView& request, const Router& router,
            const HandlerChain& unmatched);
  void reset();
  // The matched route, or null.
  const Router::Route* matchedRoute() const { return route_; }

 private:
  struct OutField {
    uint32_t NamePos, NameLen, ValuePos, ValueLen;
    bool Removed;
  };

  // Takes the request target: splits path and query. False when the target
  // is not origin-form ("/...") or its path holds a byte a path may not
  // hold unescaped or a malformed escape (see ValidPath); the query is not
  // checked.
  bool setTarget(std::string_view target);

  void appendHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  void decodeParams() const;

  // Request.
  std::string_view method_;
  std::string_view path_;
  std::string_view query_;
  std::span<const internal::HeaderField> headers_;
  std::string_view body_;
  std::string_view remoteIp_;

  // Routing and the chain.
  const Router::Route* route_ = nullptr;
  const HandlerChain* handlers_ = nullptr;
  ptrdiff_t index_ = -1;
  std::vector<std::string_view> rawParams_;

  // Lazily decoded parts.
  mutable bool paramsDecoded_ = false;
  mutable std::vector<std::string_view> params_;
  mutable std::string paramsStorage_;
  mutable bool queryParsed_ = false;
  mutable std::vector<KeyValue> queryPairs_;
  mutable std::string queryStorage_;
  mutable bool formParsed_ = false;
  mutable std::vector<KeyValue> formPairs_;
  mutable std::string formStorage_;
  mutable std::vector<std::string_view> scratch_;

  std::deque<std::pair<std::string, std::any>> values_;

  // Answer.
  int status_ = 200;
  bool written_ = false;
  std::string bodyOut_;
  std::string outArena_;
  std::vector<OutField> outFields_;

  // Deferral: who serves the deferred request, Defer calls made (never
  // decremented within a request).
  internal::DeferralHost* const host_;
  std::atomic<uint32_t> deferrals_{0};
};

}  // namespace veltra::platform::http

#endif  // VELTRA_PLATFORM_HTTP_CONTEXT_H_
