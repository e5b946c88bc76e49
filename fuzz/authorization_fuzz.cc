// Token lookup of a request (VeltraContext::GetTokenValue) over a request
// double. The input's first byte holds the flags (IsReadHeader,
// IsReadCookie, and which of the token header, Authorization, cookie and
// query are present); the rest is cut at NUL bytes into the TokenName and
// the four values. "$T" in a value stands for the one live token.
// Properties:
//   - with IsReadHeader, a non-empty header named TokenName is the token;
//     else a non-empty Authorization ends the lookup: longer than 7 bytes
//     and starting with exactly "Bearer " gives the rest, anything else the
//     whole value;
//   - then, with IsReadCookie, a non-empty cookie; then the query value;
//   - CheckLogin succeeds exactly when the token found is the live token.
#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/core/adapter/request_context.h"
#include "veltra/core/config/config.h"
#include "veltra/core/context/context.h"
#include "veltra/core/manager/manager.h"
#include "veltra/fuzz/fuzz_check.h"
#include "veltra/storage/memory/memory.h"

namespace {

using veltra::core::adapter::RequestContext;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// A request that holds its header, cookie and query values as given.
class FakeRequest final : public RequestContext {
 public:
  std::map<std::string, std::string> Headers;  // lower-case names
  std::map<std::string, std::string> Cookies;
  std::map<std::string, std::string> Query;

  const std::any* Get(std::string_view) const override { return nullptr; }
  std::string GetClientIP() const override { return "127.0.0.1"; }
  std::string GetCookie(std::string_view name) const override { return find(Cookies, name); }
  std::string GetHeader(std::string_view name) const override { return find(Headers, Lower(name)); }
  std::string GetMethod() const override { return "GET"; }
  std::string GetPath() const override { return "/"; }
  std::string GetQuery(std::string_view name) const override { return find(Query, name); }
  void Set(std::string_view, std::any) override {}
  void SetCookie(std::string_view, std::string_view, int64_t, std::string_view, std::string_view,
                 bool, bool) override {}
  void SetHeader(std::string_view, std::string_view) override {}

 private:
  static std::string find(const std::map<std::string, std::string>& m, std::string_view k) {
    auto it = m.find(std::string(k));
    return it == m.end() ? std::string() : it->second;
  }
};

struct World {
  std::shared_ptr<veltra::core::config::Config> Config;
  std::shared_ptr<veltra::core::manager::Manager> Manager;
  std::string Live;  // the one issued token
};

World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    world->Config = veltra::core::config::DefaultConfig();
    world->Config->AutoRenew = false;  // no background work between inputs
    world->Manager =
        veltra::core::manager::NewManager(veltra::storage::memory::NewStorage(), world->Config);
    auto token = world->Manager->Login("fuzz-user");
    VELTRA_FUZZ_CHECK(token.has_value());
    world->Live = *token;
    return world;
  }();
  return *w;
}

std::string WithToken(std::string_view v, const std::string& token) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v.substr(i, 2) == "$T") {
      out += token;
      ++i;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// The lookup as the rules state it, over the same request.
std::string Reference(const veltra::core::config::Config& cfg, const FakeRequest& r) {
  if (cfg.IsReadHeader) {
    if (std::string v = r.GetHeader(cfg.TokenName); !v.empty()) return v;
    if (std::string v = r.GetHeader("Authorization"); !v.empty()) {
      if (v.size() > 7 && v.compare(0, 7, "Bearer ") == 0) return v.substr(7);
      return v;
    }
  }
  if (cfg.IsReadCookie) {
    if (std::string v = r.GetCookie(cfg.TokenName); !v.empty()) return v;
  }
  return r.GetQuery(cfg.TokenName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = TheWorld();
  const uint8_t flags = data[0];
  const std::vector<std::string_view> p =
      veltra::fuzz::Pieces(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 5);
  auto piece = [&](size_t i) { return i < p.size() ? WithToken(p[i], w.Live) : std::string(); };

  veltra::core::config::Config& cfg = *w.Config;
  cfg.IsReadHeader = flags & 1;
  cfg.IsReadCookie = flags & 2;
  cfg.TokenName = (flags & 4) ? std::string(p[0]) : "token";

  FakeRequest r;
  if (flags & 8) r.Headers[Lower(cfg.TokenName)] = piece(1);
  if (flags & 16) r.Headers["authorization"] = piece(2);
  if (flags & 32) r.Cookies[cfg.TokenName] = piece(3);
  if (flags & 64) r.Query[cfg.TokenName] = piece(4);

  const veltra::core::context::VeltraContext ctx(r, w.Manager);
  const std::string got = ctx.GetTokenValue();
  const std::string want = Reference(cfg, r);
  if (got != want) {
    veltra::fuzz::Dump("token name", cfg.TokenName);
    veltra::fuzz::Dump("got", got);
    veltra::fuzz::Dump("want", want);
    VELTRA_FUZZ_CHECK(got == want);
  }

  const auto st = ctx.CheckLogin();
  VELTRA_FUZZ_CHECK(st.has_value() == (got == w.Live));
  if (!st) VELTRA_FUZZ_CHECK(st.error().Text() == "not login");
  return 0;
}
