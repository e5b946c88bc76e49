// A RequestContext made of a few functions, so that a request of any HTTP
// framework reaches the core through a handful of lambdas instead of a class
// of its own. With cpp-httplib, for instance:
//
//   core::adapter::CallbackRequest request({
//       .Header = [&](std::string_view n) { return req.get_header_value(std::string(n)); },
//       .Query = [&](std::string_view n) { return req.get_param_value(std::string(n)); },
//   });
//   core::manager::TokenCheck check = core::context::Guard(manager, request);
//
// Lambdas that capture a reference or two are held without an allocation.
#ifndef VELTRA_CORE_ADAPTER_CALLBACK_REQUEST_H_
#define VELTRA_CORE_ADAPTER_CALLBACK_REQUEST_H_

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltra/core/adapter/request_context.h"

namespace veltra::core::adapter {

// What the core asks of a request. Only `Header` is required; every other
// function may stay unset.
struct RequestCallbacks {
  using Lookup = std::function<std::string(std::string_view name)>;
  using Writer = std::function<void(std::string_view name, std::string_view value)>;

  // The first value of request header `name`, its name matched without
  // regard to letter case; empty when absent.
  Lookup Header{};
  // The first value of URL query parameter `name`, URL-decoded; empty when
  // absent. Unset: the request has no query.
  Lookup Query{};
  // The value of cookie `name`, URL-decoded. Unset: read from the "Cookie"
  // header as CookieValue does.
  Lookup Cookie{};
  // Sets answer header `name`, replacing an earlier value. Unset: answer
  // headers are not written.
  Writer SetHeader{};
  // Adds answer header `name` beside earlier ones (each Set-Cookie goes
  // this way). Unset: SetHeader.
  Writer AddHeader{};
  // The request method, its path without the query, and the client's
  // address. Unset: empty.
  std::function<std::string()> Method{};
  std::function<std::string()> Path{};
  std::function<std::string()> ClientIP{};
};

// The RequestContext over `RequestCallbacks`. Values stored with Set live in
// the object, so make one per request. Not for use by several threads at
// once.
class CallbackRequest final : public RequestContext {
 public:
  // Throws base::Fault when `callbacks.Header` is unset.
  explicit CallbackRequest(RequestCallbacks callbacks);

  const std::any* Get(std::string_view key) const override;
  std::string GetClientIP() const override;
  std::string GetCookie(std::string_view name) const override;
  std::string GetHeader(std::string_view name) const override;
  std::string GetMethod() const override;
  std::string GetPath() const override;
  std::string GetQuery(std::string_view name) const override;
  void Set(std::string_view key, std::any value) override;
  // Adds the header SetCookieHeader makes; nothing when that is empty.
  void SetCookie(std::string_view name, std::string_view value, int64_t maxAge,
                 std::string_view path, std::string_view domain, bool secure,
                 bool httpOnly) override;
  void SetHeader(std::string_view name, std::string_view value) override;

 private:
  RequestCallbacks callbacks_;
  std::vector<std::pair<std::string, std::any>> values_;
};

// The value of the first well-formed cookie `name` in the Cookie header
// value `header` ("a=1; b=2"; a value in double quotes loses them),
// URL-decoded as a query component ("+" is a space); empty when absent, when
// `name` is empty, or when the value does not decode.
std::string CookieValue(std::string_view header, std::string_view name);

// The value of a Set-Cookie header: "name=value" with `value` escaped as a
// query component, then the attributes as RequestContext::SetCookie says
// (control bytes and ";" dropped from `path` and `domain`). Empty when
// `name` is not an HTTP token.
std::string SetCookieHeader(std::string_view name, std::string_view value, int64_t maxAge,
                            std::string_view path, std::string_view domain, bool secure,
                            bool httpOnly);

}  // namespace veltra::core::adapter

#endif  // VELTRA_CORE_ADAPTER_CALLBACK_REQUEST_H_
