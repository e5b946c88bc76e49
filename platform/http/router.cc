#include "veltra/platform/http/router.h"

#include "veltra/base/error.h"
#include "veltra/platform/http/decode.h"

namespace veltra::platform::http {

// Without an Endpoint a node is just a step towards longer patterns: "/a/b/c" alone gives "a" and
// "b" none.
struct Router::Node {
  std::string Segment;  // static text of this node (unused for a parameter node)
  std::vector<std::unique_ptr<Node>> Statics;
  std::unique_ptr<Node> Param;
  std::string ParamName;  // the name of `Param`
  std::unique_ptr<Route> Endpoint;
};

struct Router::Tree {
  std::string Method;
  Node Root;
};

// Defined here because destroying `trees_` needs the complete Tree, which the header only
// declares.
Router::Router() = default;
Router::~Router() = default;

const Router::Route& Router::Add(std::string_view method, std::string_view pattern,
                                 HandlerChain handlers) {
  auto where = [&] { return std::string(method) + " " + std::string(pattern); };
  if (pattern.empty() || pattern.front() != '/') {
    throw base::Fault("http: route path must begin with '/': " + where());
  }
  Tree* tree = nullptr;
  for (auto& t : trees_) {
    if (t->Method == method) tree = t.get();
  }
  if (tree == nullptr) {
    trees_.push_back(std::make_unique<Tree>());
    tree = trees_.back().get();
    tree->Method = std::string(method);
  }

  auto route = std::make_unique<Route>();
  Node* node = &tree->Root;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty()) throw base::Fault("http: empty parameter name in route " + where());
      if (node->Param == nullptr) {
        node->Param = std::make_unique<Node>();
        node->ParamName = std::string(name);
      } else if (node->ParamName != name) {
        throw base::Fault("http: parameter :" + std::string(name) + " in route " + where() +
                          " conflicts with :" + node->ParamName);
      }
      route->Params.emplace_back(name);
      node = node->Param.get();
    } else {
      Node* next = nullptr;
      for (auto& child : node->Statics) {
        if (child->Segment == seg) next = child.get();
      }
      if (next == nullptr) {
        node->Statics.push_back(std::make_unique<Node>());
        next = node->Statics.back().get();
        next->Segment = std::string(seg);
      }
      node = next;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (node->Endpoint != nullptr) throw base::Fault("http: route registered twice: " + where());
  route->Method = std::string(method);
  route->Pattern = std::string(pattern);
  route->Handlers = std::move(handlers);
  route->Ordinal = routes_++;
  node->Endpoint = std::move(route);
  return *node->Endpoint;
}

const Router::Route* Router::match(const Node& node, std::string_view rest,
                                   std::vector<std::string_view>& values) {
  size_t slash = rest.find('/');
  std::string_view seg = rest.substr(0, slash);
  // "a" is last, while "a/" goes one level deeper with an empty segment, which keeps the two paths
  // apart.
  bool last = slash == std::string_view::npos;
  std::string_view below = last ? std::string_view() : rest.substr(slash + 1);
  const bool escaped = seg.find('%') != std::string_view::npos;
  for (const auto& child : node.Statics) {
    if (escaped ? !SegmentEquals(seg, child->Segment) : seg != child->Segment) continue;
    // May be null although the segment matched; the parameter below then gets its turn.
    const Route* found = last ? child->Endpoint.get() : match(*child, below, values);
    if (found != nullptr) return found;
    break;  // segments of siblings differ, so no other static child matches
  }
  if (node.Param != nullptr && !seg.empty()) {
    // A view into the request path, so the path must outlive `values`.
    values.push_back(seg);
    const Route* found = last ? node.Param->Endpoint.get() : match(*node.Param, below, values);
    if (found != nullptr) return found;
    // Undoes the capture, so a failed branch leaves no value behind for the caller's next attempt.
    values.pop_back();
  }
  return nullptr;
}

const Router::Route* Router::Find(std::string_view method, std::string_view path,
                                  std::vector<std::string_view>& values) const {
  values.clear();
  if (path.empty() || path.front() != '/') return nullptr;
  for (const auto& t : trees_) {
    if (t->Method == method) return match(t->Root, path.substr(1), values);
  }
  return nullptr;
}

}  // namespace veltra::platform::http
