/*
 * Builds the handler chains of an Engine and runs its servers. Groups copy their chains into
 * routes, Serve answers one request without a connection and blocks until the answer is complete,
 * and Run and Start serve an address. A server enters servers_ in listen and leaves it in forget
 * once its Serve has returned; Shutdown waits for that list to empty, while Stop joins the threads
 * made by Start. mu_ guards servers_, background_ and shutDown_.
 */
#include "veltra/platform/http/engine.h"

#include <condition_variable>
#include <mutex>

#include "veltra/platform/http/decode.h"
#include "veltra/platform/http/internal/deferral_host.h"
#include "veltra/platform/http/internal/http_metrics.h"
#include "veltra/platform/http/internal/request_log.h"
#include "veltra/platform/http/internal/served_context.h"
#include "veltra/platform/http/internal/server.h"
#include "veltra/platform/http/middleware.h"

namespace veltra::platform::http {
namespace {

// Joins a group path and a relative path with exactly one '/' between.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  bool baseSlash = !out.empty() && out.back() == '/';
  bool relSlash = relative.front() == '/';
  // "/g/" with "/who", "/g" with "who" and "/g" with "/who" all give "/g/who".
  if (baseSlash && relSlash) {
    out.pop_back();
  } else if (!baseSlash && !relSlash) {
    out.push_back('/');
  }
  out.append(relative);
  return out;
}

void AnswerNotFound(Context& c) {
  if (!c.Written()) c.Data(404, "text/plain", "404 page not found");
}

// Engine::Serve's side of a deferred request: waits for its completion.
class ServeWaiter final : public internal::DeferralHost,
                          public std::enable_shared_from_this<ServeWaiter> {
 public:
  std::shared_ptr<internal::DeferralHost> Share() override { return shared_from_this(); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  void resumable() override {
    std::lock_guard lock(mu_);
    done_ = true;
    // Signalled under the lock, so Wait cannot return and let Serve drop the waiter while
    // notify_all still runs.
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

RouterGroup::RouterGroup(Engine* engine, std::string base, HandlerChain handlers)
    : engine_(engine), base_(std::move(base)), handlers_(std::move(handlers)) {}

RouterGroup& RouterGroup::Use(Handler h) {
  handlers_.push_back(std::move(h));
  // The engine is itself the root group. Its middleware also runs for unmatched requests, so that
  // chain is rebuilt; a sub-group's middleware is not part of it.
  if (static_cast<RouterGroup*>(engine_) == this) {
    static_cast<internal::EngineCore*>(engine_)->RebuildNotFound();
  }
  return *this;
}

RouterGroup RouterGroup::Group(std::string_view relativePath, std::vector<Handler> handlers) {
  // A copy, so handlers added to this group by a later Use do not reach the new one. Handle copies
  // in the same way for routes.
  HandlerChain chain = handlers_;
  for (Handler& h : handlers) chain.push_back(std::move(h));
  return RouterGroup(engine_, JoinPaths(base_, relativePath), std::move(chain));
}

void RouterGroup::Handle(std::string_view method, std::string_view path, Handler h) {
  HandlerChain chain = handlers_;
  chain.push_back(std::move(h));
  static_cast<internal::EngineCore*>(engine_)->AddRoute(method, JoinPaths(base_, path),
                                                        std::move(chain));
}

// metrics_ reads the member options_, as the argument has been moved from by then, so options_
// must be declared first. The rebuild gives an engine without middleware its 404 answer.
Engine::Engine(Options options)
    : RouterGroup(this, "/", {}),
      options_(std::move(options)),
      metrics_(options_.Metrics ? std::make_unique<internal::HttpMetrics>(options_.Metrics)
                                : nullptr) {
  RebuildNotFound();
}

std::shared_ptr<Engine> Engine::New(Options options) {
  return std::shared_ptr<Engine>(new Engine(std::move(options)));
}

int Engine::DefaultThreads() { return internal::Server::DefaultThreads(); }

std::shared_ptr<Engine> Engine::Default(Options options) {
  auto engine = New(std::move(options));
  engine->Use(Logger());
  engine->Use(Recovery());
  return engine;
}

// Background threads hold a bare pointer to the engine, so they have to be joined before its
// members go away.
Engine::~Engine() { Stop(); }

void Engine::AddRoute(std::string_view method, std::string path, HandlerChain handlers) {
  const Router::Route& route = router_.Add(method, path, std::move(handlers));
  if (metrics_) metrics_->AddRoute(route);
}

void Engine::RebuildNotFound() {
  // Starts afresh from handlers_ so that AnswerNotFound stays last; appending to the old chain
  // would put new middleware behind it.
  notFound_ = handlers_;
  notFound_.push_back(AnswerNotFound);
}

bool Engine::Bind(internal::ServedContext& c, const internal::RequestView& request) const {
  return c.Bind(request, router_, notFound_);
}

Response Engine::Serve(const Request& request) const {
  std::vector<internal::HeaderField> fields;
  fields.reserve(request.Headers.size());
  for (const auto& [name, value] : request.Headers) fields.push_back({name, value});
  auto waiter = std::make_shared<ServeWaiter>();
  internal::ServedContext c(waiter.get());
  Response out;
  const auto start = std::chrono::steady_clock::now();
  // A request that cannot be bound is answered before any handler runs, middleware included.
  if (!Bind(c, {request.Method, request.Target, fields, request.Body, request.RemoteIp})) {
    if (metrics_) metrics_->Refused(400);
    out.Status = 400;
    out.Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    out.Body = "400 Bad Request";
    return out;
  }
  try {
    c.Next();
  } catch (...) {
    // Another thread may still be using c, a local of this call, so the exception is passed on
    // after the deferral is over.
    if (c.IsDeferred()) waiter->Wait();
    throw;
  }
  if (c.IsDeferred()) {
    waiter->Wait();
    internal::RequestLog::WriteDeferred(c);
  }
  out.Status = c.StatusCode();
  if (metrics_)
    metrics_->Answered(c.MatchedRoute(), out.Status, std::chrono::steady_clock::now() - start);
  c.ForEachResponseHeader([&](std::string_view name, std::string_view value) {
    out.Headers.emplace_back(name, value);
  });
  out.Body = std::string(c.ResponseBody());
  return out;
}

base::Result<std::shared_ptr<internal::Server>> Engine::listen(std::string_view address) {
  auto server = internal::Server::Listen(*this, address);
  if (!server) return server;
  base::MutexLock lock(&mu_);
  // After Shutdown a new server is stopped at once, yet still listed, so that forget handles it
  // like the others.
  if (shutDown_) (*server)->Stop();
  servers_.push_back(*server);
  return server;
}

void Engine::forget(const std::shared_ptr<internal::Server>& server) {
  base::MutexLock lock(&mu_);
  std::erase(servers_, server);
  serversDone_.SignalAll();
}

void Engine::Shutdown(std::chrono::milliseconds grace) {
  // The wait below gives up mu_ while it sleeps, which lets forget take it. On a thread that is
  // itself inside a server's Serve this call would not return, since forget runs there after
  // Serve.
  base::MutexLock lock(&mu_);
  shutDown_ = true;
  for (auto& s : servers_) s->Shutdown(grace);
  while (!servers_.empty()) serversDone_.Wait(&mu_);
}

base::Status Engine::Run(std::string_view address) {
  auto server = listen(address);
  if (!server) return base::Fail(server.error());
  base::Status st = (*server)->Serve();
  forget(*server);
  return st;
}

base::Result<uint16_t> Engine::Start(std::string_view address) {
  auto server = listen(address);
  if (!server) return base::Fail(server.error());
  std::shared_ptr<internal::Server> s = *server;
  base::MutexLock lock(&mu_);
  background_.emplace_back([this, s] {
    s->Serve().IgnoreError();
    forget(s);
  });
  return s->Port();
}

void Engine::Stop() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(&mu_);
    for (auto& s : servers_) s->Stop();
    // Taken out under the lock and joined without it: the threads call forget, which locks mu_, so
    // joining while holding it would deadlock. Servers started by Run are told to stop but not
    // waited for.
    threads.swap(background_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace veltra::platform::http
