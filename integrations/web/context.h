// The web integration's RequestContext: the core's view of one request
// served by the HTTP engine.
#ifndef VELTRA_INTEGRATIONS_WEB_CONTEXT_H_
#define VELTRA_INTEGRATIONS_WEB_CONTEXT_H_

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltra/core/adapter/request_context.h"
#include "veltra/platform/http/context.h"

namespace veltra::integrations::web {

// Reads (and answers) the request `c` as the engine delivers it. Does not own
// `c`: until Detach, use it only on the request's own thread while the
// request is being served.
//   GetHeader: the first value of the header, its name matched without regard
//     to letter case; "" when absent.
//   GetQuery:  the first value of the URL query parameter, URL-decoded ("+" is
//     a space, %XX a byte; malformed pairs are skipped); "" when absent.
//   GetCookie: the value of the first well-formed cookie of that name over
//     all Cookie headers, URL-decoded as a query component; "" when absent,
//     when the name is empty or when the value does not decode.
//   Get/Set:   the engine's per-request key-value store.
//   SetCookie: adds a Set-Cookie header (see RequestContext::SetCookie).
//   SetHeader: sets an answer header, replacing an earlier value.
class WebContext final : public core::adapter::RequestContext {
 public:
  explicit WebContext(platform::http::Context& c) : c_(c) {}

  const std::any* Get(std::string_view key) const override;
  std::string GetClientIP() const override;
  std::string GetCookie(std::string_view name) const override;
  std::string GetHeader(std::string_view name) const override;
  std::string GetMethod() const override;
  std::string GetPath() const override;
  std::string GetQuery(std::string_view name) const override;
  void Set(std::string_view key, std::any value) override;
  void SetCookie(std::string_view name, std::string_view value, int64_t maxAge,
                 std::string_view path, std::string_view domain, bool secure,
                 bool httpOnly) override;
  void SetHeader(std::string_view name, std::string_view value) override;

  // Lets go of `c`, before the engine reuses it for the next request on the
  // connection. Afterwards the context answers from a copy taken now: the
  // method, the path, the client's address, and for each of `names` the
  // header, the cookie and the query parameter of that name; every other
  // name reads as absent, Get finds nothing, and the setters do nothing (the
  // answer has gone). With `keep` false nothing is copied and everything
  // reads as absent. From then on any thread may use it. Call it once, on
  // the request's own thread.
  void Detach(std::span<const std::string_view> names, bool keep);

 private:
  struct Copy {
    std::string Method, Path, ClientIp;
    std::vector<std::pair<std::string, std::string>> Headers, Cookies, Query;
  };
  static std::string find(const std::vector<std::pair<std::string, std::string>>& list,
                          std::string_view name, bool anyCase);

  platform::http::Context& c_;
  std::unique_ptr<const Copy> copy_;
  std::atomic<const Copy*> detached_{nullptr};  // set once, by Detach
};

// A new WebContext over `c`.
std::shared_ptr<core::adapter::RequestContext> NewWebContext(platform::http::Context& c);

}  // namespace veltra::integrations::web

#endif  // VELTRA_INTEGRATIONS_WEB_CONTEXT_H_
