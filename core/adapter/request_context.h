// The contract by which the core reads (and answers) one HTTP request. The
// web integration implements it over the HTTP engine's per-request context.
#ifndef VELTRA_CORE_ADAPTER_REQUEST_CONTEXT_H_
#define VELTRA_CORE_ADAPTER_REQUEST_CONTEXT_H_

#include <any>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltra::core::adapter {

class RequestContext {
 public:
  virtual ~RequestContext() = default;

  // A value stored for this request by `Set`, or nullptr when there is none.
  // The pointer stays valid until the key is set again or the request ends.
  virtual const std::any* Get(std::string_view key) const = 0;

  // The client's address (IP, without port).
  virtual std::string GetClientIP() const = 0;

  // The value of the first well-formed cookie named `name`, URL-decoded as a
  // query component; empty when absent, when `name` is empty or when the
  // value does not decode.
  virtual std::string GetCookie(std::string_view name) const = 0;

  // The first value of the request header `name`, matched without regard to
  // letter case; empty when absent.
  virtual std::string GetHeader(std::string_view name) const = 0;

  // The request method, e.g. "GET".
  virtual std::string GetMethod() const = 0;

  // The request path, without the query.
  virtual std::string GetPath() const = 0;

  // The first value of the URL query parameter `name`, URL-decoded ("+" is a
  // space); empty when absent or without a value.
  virtual std::string GetQuery(std::string_view name) const = 0;

  // Stores `value` under `key` for the rest of this request.
  virtual void Set(std::string_view key, std::any value) = 0;

  // Adds a Set-Cookie header to the answer. `maxAge` in seconds: > 0 sets
  // Max-Age, < 0 deletes the cookie (Max-Age=0), 0 leaves it a session
  // cookie. Empty `path` or `domain` leave those attributes out.
  virtual void SetCookie(std::string_view name, std::string_view value, int64_t maxAge,
                         std::string_view path, std::string_view domain, bool secure,
                         bool httpOnly) = 0;

  // Sets the answer header `name` to `value`, replacing an earlier value.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
};

}  // namespace veltra::core::adapter

#endif  // VELTRA_CORE_ADAPTER_REQUEST_CONTEXT_H_
