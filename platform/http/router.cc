#include "veltra/platform/http/router.h"

#include "veltra/base/error.h"
#include "veltra/platform/http/decode.h"

namespace veltra::platform::http {

struct Router::Node {
  std::string segment;  // static text of this node (unused for a parameter node)
  std::vector<std::unique_ptr<Node>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;  // the name of `param`
  std::unique_ptr<Route> route;
};

struct Router::Tree {
  std::string method;
  Node root;
};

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
    if (t->method == method) tree = t.get();
  }
  if (tree == nullptr) {
    trees_.push_back(std::make_unique<Tree>());
    tree = trees_.back().get();
    tree->method = std::string(method);
  }

  auto route = std::make_unique<Route>();
  Node* node = &tree->root;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty()) throw base::Fault("http: empty parameter name in route " + where());
      if (node->param == nullptr) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      } else if (node->param_name != name) {
        throw base::Fault("http: parameter :" + std::string(name) + " in route " + where() +
                          " conflicts with :" + node->param_name);
      }
      route->params.emplace_back(name);
      node = node->param.get();
    } else {
      Node* next = nullptr;
      for (auto& child : node->statics) {
        if (child->segment == seg) next = child.get();
      }
      if (next == nullptr) {
        node->statics.push_back(std::make_unique<Node>());
        next = node->statics.back().get();
        next->segment = std::string(seg);
      }
      node = next;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (node->route != nullptr) throw base::Fault("http: route registered twice: " + where());
  route->method = std::string(method);
  route->pattern = std::string(pattern);
  route->handlers = std::move(handlers);
  node->route = std::move(route);
  return *node->route;
}

const Router::Route* Router::Match(const Node& node, std::string_view rest,
                                   std::vector<std::string_view>& values) {
  size_t slash = rest.find('/');
  std::string_view seg = rest.substr(0, slash);
  bool last = slash == std::string_view::npos;
  std::string_view below = last ? std::string_view() : rest.substr(slash + 1);
  const bool escaped = seg.find('%') != std::string_view::npos;
  for (const auto& child : node.statics) {
    if (escaped ? !SegmentEquals(seg, child->segment) : seg != child->segment) continue;
    const Route* found = last ? child->route.get() : Match(*child, below, values);
    if (found != nullptr) return found;
    break;  // segments of siblings differ, so no other static child matches
  }
  if (node.param != nullptr && !seg.empty()) {
    values.push_back(seg);
    const Route* found = last ? node.param->route.get() : Match(*node.param, below, values);
    if (found != nullptr) return found;
    values.pop_back();
  }
  return nullptr;
}

const Router::Route* Router::Find(std::string_view method, std::string_view path,
                                  std::vector<std::string_view>& values) const {
  values.clear();
  if (path.empty() || path.front() != '/') return nullptr;
  for (const auto& t : trees_) {
    if (t->method == method) return Match(t->root, path.substr(1), values);
  }
  return nullptr;
}

}  // namespace veltra::platform::http
