// The HTTP engine: route registration, handler chains and serving plain
// HTTP/1.1 on a TCP address.
//
//   auto engine = http::Engine::Default();          // request logger + recovery
//   engine->POST("/login", Login);
//   http::RouterGroup api = engine->Group("/api");
//   api.Use(auth);
//   api.GET("/user", User);
//   base::Status st = engine->Run(":8080");          // returns only with an error
//
// A request's handler chain is the handlers of its group (the engine's own
// middleware first, then each group's, in the order added) followed by the
// route's handler. Groups copy their parent's handlers when they are made,
// and routes copy their group's when they are added, so middleware added
// later reaches only routes added later. A request that matches no route
// (also a known path with another method) runs the engine's middleware and
// then answers 404 "404 page not found" as text/plain.
//
// Routes and middleware are added before serving starts; serving reads them
// from many threads without locks.
#ifndef VELTRA_PLATFORM_HTTP_ENGINE_H_
#define VELTRA_PLATFORM_HTTP_ENGINE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/base/mutex.h"
#include "veltra/platform/http/context.h"
#include "veltra/platform/http/options.h"
#include "veltra/platform/http/router.h"

namespace veltra::platform::http {

// A request handled in process by Engine::Serve, without a socket.
struct Request {
  std::string Method = "GET";
  std::string Target = "/";  // path and query, e.g. "/check?x=1"
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::string Body{};
  std::string RemoteIp = "127.0.0.1";
};

// The answer of Engine::Serve: status, the handlers' headers (no Date,
// Content-Length or Connection) and the body.
struct Response {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first value of header `name` (ignoring case); empty when absent.
  std::string_view Header(std::string_view name) const;
};

class Engine;

namespace internal {

class HttpMetrics;
class Server;
class ServedContext;
struct RequestView;

// The engine as the rest of this package sees it: its groups add routes and
// handlers to it, the protocol and the server (internal/) serve requests
// with it. Engine is the one implementation; it overrides all but options()
// in its private section, so that they are no part of its API.
class EngineCore {
 public:
  // ---- Building: before serving starts, from one thread.

  // Adds a route (see Router::Add for the faults a bad pattern raises).
  virtual void AddRoute(std::string_view method, std::string path, HandlerChain handlers) = 0;

  // The engine's own handlers changed: unmatched requests run them, then
  // get 404.
  virtual void RebuildNotFound() = 0;

  // ---- Serving: from many threads, without locks.

  virtual const Options& GetOptions() const = 0;

  // What serving counts (Options::Metrics), or null.
  virtual HttpMetrics* Metrics() const = 0;

  // Binds `request` to `c` and routes it (ServedContext::Bind); then
  // c.Next() runs its handler chain. False when the target is refused.
  virtual bool Bind(ServedContext& c, const RequestView& request) const = 0;

 protected:
  ~EngineCore() = default;
};

}  // namespace internal

// A path prefix and a list of handlers that the routes added through it
// share. Cheap to copy; refers to its Engine, which must outlive it.
class RouterGroup {
 public:
  // Appends `h` to this group's handlers (on the engine: also to the chain
  // of unmatched requests).
  RouterGroup& Use(Handler h);

  // A group below this one at `relativePath`, with this group's handlers
  // followed by `handlers`.
  RouterGroup Group(std::string_view relativePath, std::vector<Handler> handlers = {});

  // Adds a route for `method` and this group's path joined with `path`. See
  // Router::Add for the faults a bad pattern raises.
  void Handle(std::string_view method, std::string_view path, Handler h);
  void GET(std::string_view path, Handler h) { Handle("GET", path, std::move(h)); }
  void POST(std::string_view path, Handler h) { Handle("POST", path, std::move(h)); }
  void PUT(std::string_view path, Handler h) { Handle("PUT", path, std::move(h)); }
  void PATCH(std::string_view path, Handler h) { Handle("PATCH", path, std::move(h)); }
  void DELETE(std::string_view path, Handler h) { Handle("DELETE", path, std::move(h)); }
  void HEAD(std::string_view path, Handler h) { Handle("HEAD", path, std::move(h)); }
  void OPTIONS(std::string_view path, Handler h) { Handle("OPTIONS", path, std::move(h)); }

  // The group's path, e.g. "/api".
  const std::string& BasePath() const { return base_; }

 protected:
  RouterGroup(Engine* engine, std::string base, HandlerChain handlers);

  Engine* engine_;
  std::string base_;
  HandlerChain handlers_;
};

class Engine final : public RouterGroup, public internal::EngineCore {
 public:
  // An engine without middleware.
  static std::shared_ptr<Engine> New(Options options = {});

  // An engine with the request logger and the recovery (middleware.h) as
  // its first two middleware.
  static std::shared_ptr<Engine> Default(Options options = {});

  // The I/O threads an engine serves with when Options::Threads is 0: one
  // per CPU the process may run on (its affinity mask), at least 1.
  static int DefaultThreads();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Stops serving started by Start.
  ~Engine();

  // Serves plain HTTP on `address` ("host:port"; ":8080" is every
  // interface) on this thread until the listener fails or Stop is called.
  // Always returns an error: the listener's (e.g. "listen tcp :8080: bind:
  // address already in use"), or "http: server closed" after Stop.
  base::Status Run(std::string_view address);

  // Listens on `address` (e.g. "127.0.0.1:0"), serves in the background and
  // returns the bound port.
  base::Result<uint16_t> Start(std::string_view address);

  // Ends all serving of this engine (Run returns, background serving ends);
  // open connections are closed. Safe from any thread; idempotent.
  void Stop();

  // Orderly end of all serving of this engine: stops accepting, closes the
  // idle kept-alive connections, lets the requests in flight (deferred ones
  // included) finish and their answers (with "Connection: close") be
  // written within `grace`, then closes the rest. Run then returns "http:
  // server closed", and any later Run or Start does so at once. Returns
  // when serving has ended. Safe from any thread but an I/O thread (a
  // handler's).
  void Shutdown(std::chrono::milliseconds grace);

  // Handles `request` in process: routing, the handler chain and the answer,
  // as a connection would (a target that is not origin-form, or whose path
  // fails ValidPath of decode.h, gives 400). A deferred request is waited
  // for until it completes. Exceptions that escape the handlers propagate to
  // the caller (after the deferred request, if any, completed).
  Response Serve(const Request& request) const;

  const Options& GetOptions() const override { return options_; }

 private:
  explicit Engine(Options options);

  // internal::EngineCore.
  void AddRoute(std::string_view method, std::string path, HandlerChain handlers) override;
  void RebuildNotFound() override;
  bool Bind(internal::ServedContext& c, const internal::RequestView& request) const override;
  internal::HttpMetrics* Metrics() const override { return metrics_.get(); }

  base::Result<std::shared_ptr<internal::Server>> listen(std::string_view address);
  void forget(const std::shared_ptr<internal::Server>& server);

  Options options_;
  const std::unique_ptr<internal::HttpMetrics> metrics_;  // null without Options::Metrics
  Router router_;
  HandlerChain notFound_;

  base::Mutex mu_;
  base::CondVar serversDone_;  // signalled as servers_ shrinks
  std::vector<std::shared_ptr<internal::Server>> servers_ VELTRA_GUARDED_BY(mu_);  // serving now
  std::vector<std::thread> background_ VELTRA_GUARDED_BY(mu_);  // threads of Start
  bool shutDown_ VELTRA_GUARDED_BY(mu_) = false;
};

}  // namespace veltra::platform::http

#endif  // VELTRA_PLATFORM_HTTP_ENGINE_H_
