// Route lookup by method and path: one tree of path segments per method.
//
// A pattern is split at '/' into segments. A segment ":name" matches exactly
// one non-empty segment of a request path and captures it; any other
// segment matches the request segment whose percent-decoded text equals it.
// Static segments are tried before a parameter at the same place; when the
// rest of the path does not match below a static segment, the parameter is
// tried instead. Matching is exact: "/a/" and "/a" are different paths.
//
// Request paths are split at '/' before decoding, so an encoded slash
// ("%2F") stays inside its segment. Routes are added before serving starts;
// lookups may then run on any number of threads.
#ifndef VELTRA_PLATFORM_HTTP_ROUTER_H_
#define VELTRA_PLATFORM_HTTP_ROUTER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::platform::http {

class Context;

// One step of a request's handler chain.
using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;

class Router {
 public:
  struct Route {
    std::string Method;
    std::string Pattern;              // as registered, e.g. "/api/kickout/:user_id"
    std::vector<std::string> Params;  // parameter names in path order
    HandlerChain Handlers;
    size_t Ordinal = 0;  // the number of routes added before this one
  };

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. Throws base::Fault for a pattern that does not start with
  // '/', an empty parameter name, a second route with the same method and
  // pattern, or two parameter names at the same place of one method's tree.
  const Route& Add(std::string_view method, std::string_view pattern, HandlerChain handlers);

  // The route for `method` and the raw (still percent-encoded, query-free)
  // `path`, or nullptr. `path` must have valid escapes. On a match `values`
  // holds the raw captured segments, one per name of `Route::Params`.
  // Does not allocate once `values` has grown to the deepest route.
  const Route* Find(std::string_view method, std::string_view path,
                    std::vector<std::string_view>& values) const;

 private:
  struct Node;
  struct Tree;

  static const Route* match(const Node& node, std::string_view rest,
                            std::vector<std::string_view>& values);

  std::vector<std::unique_ptr<Tree>> trees_;
  size_t routes_ = 0;
};

}  // namespace veltra::platform::http

#endif  // VELTRA_PLATFORM_HTTP_ROUTER_H_
