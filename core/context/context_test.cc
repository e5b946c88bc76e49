#include "veltra/core/context/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltra/core/adapter/callback_request.h"
#include "veltra/core/adapter/testing/failing_store.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::core::context {
namespace {

// Compares without regard to case. The four-iterator std::equal also compares lengths, so a prefix
// does not match and b is not read past its end. The casts matter because std::tolower is
// undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A request with the given headers, (already decoded) cookies and query
// parameters; the first value of a name counts.
class FakeRequest final : public adapter::RequestContext {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  FakeRequest(Pairs headers, Pairs cookies, Pairs query)
      : headers_(std::move(headers)), cookies_(std::move(cookies)), query_(std::move(query)) {}

  // The pointer leads into values_. Map nodes do not move when other keys are added, so it stays
  // valid then; a later Set of the same key changes the value it points to.
  const std::any* Get(std::string_view key) const override {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? nullptr : &it->second;
  }
  std::string GetClientIP() const override { return "127.0.0.1"; }
  // An empty name gives an empty result even if some pair has an empty name.
  std::string GetCookie(std::string_view name) const override {
    return name.empty() ? "" : find(cookies_, name, false);
  }
  std::string GetHeader(std::string_view name) const override { return find(headers_, name, true); }
  std::string GetMethod() const override { return "GET"; }
  std::string GetPath() const override { return "/"; }
  std::string GetQuery(std::string_view name) const override { return find(query_, name, false); }
  void Set(std::string_view key, std::any value) override {
    values_[std::string(key)] = std::move(value);
  }
  void SetCookie(std::string_view, std::string_view, int64_t, std::string_view, std::string_view,
                 bool, bool) override {}
  void SetHeader(std::string_view, std::string_view) override {}

 private:
  // Returns the first match even when its value is empty, so a caller cannot tell an empty value
  // from a missing name. With fold set, names match regardless of case; only GetHeader asks for
  // that, so cookie and query names must match exactly.
  static std::string find(const Pairs& pairs, std::string_view name, bool fold) {
    for (const auto& [k, v] : pairs) {
      if (fold ? EqualFold(k, name) : k == name) return v;
    }
    return "";
  }

  Pairs headers_, cookies_, query_;
  std::map<std::string, std::any> values_;
};

class VeltraContextTest : public testing::Test {
 protected:
  // Tests edit cfg_ after the Manager is built and expect the lookup to follow, which works only
  // while the Manager holds this very record and not a copy. The token's name is "token" here, so
  // a value under the default name "veltra" must not be found.
  VeltraContextTest() {
    cfg_ = config::DefaultConfig();
    cfg_->TokenName = "token";
    cfg_->AutoRenew = false;
    mgr_ = manager::NewManager(storage::memory::NewStorage(), cfg_);
  }

  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<manager::Manager> mgr_;
};

TEST_F(VeltraContextTest, TokenLookupTable) {
  // Each row sets the two source flags, fills the request and names the token expected. "Bearer
  // B" with two spaces gives " B", because exactly 7 bytes are cut and the rest is not trimmed.
  // "bearer B" stays whole, since the prefix is case-sensitive although header names are not. In
  // the Basic row the query's "B" is never reached, because a non-empty Authorization header ends
  // the lookup.
  struct Case {
    const char* Name;
    bool ReadHeader;
    bool ReadCookie;
    FakeRequest::Pairs Headers, Cookies, Query;
    std::string Want;
  } cases[] = {
      {"token header wins over Authorization",
       true,
       false,
       {{"token", "A"}, {"Authorization", "Bearer B"}},
       {},
       {},
       "A"},
      {"Authorization with Bearer prefix",
       true,
       false,
       {{"Authorization", "Bearer B"}},
       {},
       {},
       "B"},
      {"lower-case bearer is kept whole",
       true,
       false,
       {{"Authorization", "bearer B"}},
       {},
       {},
       "bearer B"},
      {"exactly the prefix is kept whole",
       true,
       false,
       {{"Authorization", "Bearer "}},
       {},
       {},
       "Bearer "},
      {"prefix then a second space", true, false, {{"Authorization", "Bearer  B"}}, {}, {}, " B"},
      {"prefix and one byte", true, false, {{"Authorization", "Bearer x"}}, {}, {}, "x"},
      {"no space after Bearer", true, false, {{"Authorization", "BearerB"}}, {}, {}, "BearerB"},
      {"Basic credential ends the lookup before the query",
       true,
       false,
       {{"Authorization", "Basic dXNlcjpwYXNz"}},
       {},
       {{"token", "B"}},
       "Basic dXNlcjpwYXNz"},
      {"Authorization ends the lookup before the cookie",
       true,
       true,
       {{"Authorization", "X"}},
       {{"token", "C"}},
       {},
       "X"},
      {"empty token header falls through",
       true,
       false,
       {{"token", ""}, {"Authorization", "Bearer B"}},
       {},
       {},
       "B"},
      {"header name in capitals", true, false, {{"TOKEN", "A"}}, {}, {}, "A"},
      {"Authorization name in lower case",
       true,
       false,
       {{"authorization", "Bearer B"}},
       {},
       {},
       "B"},
      {"query only", true, false, {}, {}, {{"token", "B"}}, "B"},
      {"query only, headers off", false, false, {}, {}, {{"token", "B"}}, "B"},
      {"query only, cookies on but no cookie", true, true, {}, {}, {{"token", "B"}}, "B"},
      {"headers off ignores both headers",
       false,
       false,
       {{"token", "A"}, {"Authorization", "Bearer B"}},
       {},
       {},
       ""},
      {"headers off, query still read", false, false, {{"token", "A"}}, {}, {{"token", "Q"}}, "Q"},
      {"cookie off is ignored", true, false, {}, {{"token", "C"}}, {{"token", "Q"}}, "Q"},
      {"cookie on", true, true, {}, {{"token", "C"}}, {{"token", "Q"}}, "C"},
      {"cookie on, headers off", false, true, {{"token", "A"}}, {{"token", "C"}}, {}, "C"},
      {"header wins over cookie", true, true, {{"token", "A"}}, {{"token", "C"}}, {}, "A"},
      {"empty cookie falls through to the query",
       true,
       true,
       {},
       {{"token", ""}},
       {{"token", "Q"}},
       "Q"},
      {"other names are not the token",
       true,
       true,
       {{"veltra", "A"}},
       {{"veltra", "C"}},
       {{"veltra", "Q"}},
       ""},
      {"nothing at all", true, true, {}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    // Both flags are set in every round, so no row inherits them from the one before.
    cfg_->IsReadHeader = c.ReadHeader;
    cfg_->IsReadCookie = c.ReadCookie;
    // The context only refers to req, which therefore has to outlive the expression below.
    FakeRequest req(c.Headers, c.Cookies, c.Query);
    EXPECT_EQ(NewContext(req, mgr_)->GetTokenValue(), c.Want) << c.Name;
  }
}

// One context gives three answers as the configuration changes under it: "A" from the header
// token, "B" once TokenName is x-auth, and nothing once headers are off, because cookies are off
// by default and the query is empty.
TEST_F(VeltraContextTest, ReadsTheConfigurationAfreshOnEveryCall) {
  FakeRequest req({{"token", "A"}, {"x-auth", "B"}}, {}, {});
  auto vc = NewContext(req, mgr_);
  EXPECT_EQ(vc->GetTokenValue(), "A");
  cfg_->TokenName = "x-auth";
  EXPECT_EQ(vc->GetTokenValue(), "B");
  cfg_->IsReadHeader = false;
  EXPECT_EQ(vc->GetTokenValue(), "");
}

// The value is stored under the token's own name, yet the result is empty: the lookup calls
// GetHeader, GetCookie and GetQuery, never Get.
TEST_F(VeltraContextTest, BodyIsNeverReadEvenWithIsReadBody) {
  cfg_->IsReadBody = true;
  FakeRequest req({}, {}, {});
  req.Set("token", std::string("A"));  // nothing but header, cookie and query is consulted
  EXPECT_EQ(NewContext(req, mgr_)->GetTokenValue(), "");
}

TEST_F(VeltraContextTest, CheckLoginAndLoginID) {
  auto token = mgr_->Login("1000");
  ASSERT_TRUE(token) << token.error().Text();
  // Live says whether the token found is the issued one. In the fourth row the query holds the
  // live token, but "Basic x" in Authorization ends the lookup first, so the Manager is asked
  // about "Basic x" and refuses.
  struct Case {
    FakeRequest::Pairs Headers, Query;
    bool Live;
  } cases[] = {
      {{{"token", *token}}, {}, true},
      {{{"Authorization", "Bearer " + *token}}, {}, true},
      {{}, {{"token", *token}}, true},
      {{{"Authorization", "Basic x"}}, {{"token", *token}}, false},
      {{{"token", "never-issued"}}, {}, false},
      {{}, {}, false},
  };
  for (const Case& c : cases) {
    // The context shares ownership of the request, so the temporary pointer may go at the end of
    // this statement.
    auto vc =
        NewContext(std::make_shared<FakeRequest>(c.Headers, FakeRequest::Pairs{}, c.Query), mgr_);
    // The three calls look the token up separately and have to agree. An unknown token and a
    // missing one both end in the same text, "not login".
    base::Status st = vc->CheckLogin();
    EXPECT_EQ(st.has_value(), c.Live);
    EXPECT_EQ(vc->IsLogin(), c.Live);
    base::Result<std::string> id = vc->GetLoginID();
    if (c.Live) {
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, "1000");
    } else {
      EXPECT_EQ(st.error().Text(), "not login");
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Text(), "not login");
    }
  }
}

// Account "1000" gets two wildcard patterns, one exact permission and one role. Any other ID gets
// the permission "*" and no roles.
class Grants final : public manager::AccessProvider {
 public:
  std::vector<std::string> GetPermissions(std::string_view loginID) override {
    return loginID == "1000" ? std::vector<std::string>{"user.*", "*.read", "order.create"}
                             : std::vector<std::string>{"*"};
  }
  std::vector<std::string> GetRoles(std::string_view loginID) override {
    return loginID == "1000" ? std::vector<std::string>{"admin"} : std::vector<std::string>{};
  }
};

// The context is created before the provider is installed and is used on both sides of that step:
// it asks the Manager for the provider on each call, so the later installation takes effect
// without a new context.
TEST_F(VeltraContextTest, PermissionsAndRoles) {
  auto token = mgr_->Login("1000");
  ASSERT_TRUE(token);
  FakeRequest live({{"token", *token}}, {}, {});
  FakeRequest anonymous({}, {}, {});
  auto vc = NewContext(live, mgr_);

  // Without a provider nothing is granted.
  EXPECT_FALSE(vc->HasPermission("user.read"));
  EXPECT_FALSE(vc->HasRole("admin"));

  mgr_->SetAccessProvider(std::make_shared<Grants>());
  // Expected answers follow from the grants "user.*", "*.read" and "order.create". "user." matches
  // because the star may stand for nothing; "users.write" does not, because the dot after "user"
  // is literal. An asked "*" is plain text rather than a pattern, so none of these grants covers
  // it.
  struct Case {
    const char* Asked;
    bool Want;
  } permissions[] = {
      {"user.read", true},     {"user.", true},        {"order.read", true}, {"order.create", true},
      {"order.delete", false}, {"users.write", false}, {"", false},          {"*", false},
  };
  for (const Case& c : permissions) EXPECT_EQ(vc->HasPermission(c.Asked), c.Want) << c.Asked;
  EXPECT_TRUE(vc->HasRole("admin"));
  // Role matching is case-sensitive.
  EXPECT_FALSE(vc->HasRole("Admin"));
  EXPECT_FALSE(vc->HasRole("user"));

  // A request without a live token holds nothing, even where "*" would match.
  EXPECT_FALSE(NewContext(anonymous, mgr_)->HasPermission("user.read"));
  // Account "2000" holds the grant "*", which also covers text with several dots. It shows that
  // grants follow the account behind the token.
  auto other = mgr_->Login("2000");
  ASSERT_TRUE(other);
  FakeRequest admin({{"token", *other}}, {}, {});
  EXPECT_TRUE(NewContext(admin, mgr_)->HasPermission("anything.at.all"));
}

// The weak pointer watches the request without keeping it alive. After the inner block the
// context's owner_ is the one remaining owner, so the request must still exist and answer.
TEST_F(VeltraContextTest, SharedRequestContextIsKeptAlive) {
  std::weak_ptr<FakeRequest> weak;
  std::shared_ptr<VeltraContext> vc;
  {
    auto req = std::make_shared<FakeRequest>(FakeRequest::Pairs{{"token", "A"}},
                                             FakeRequest::Pairs{}, FakeRequest::Pairs{});
    weak = req;
    vc = NewContext(req, mgr_);
  }
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(vc->GetTokenValue(), "A");
  EXPECT_EQ(vc->GetManager(), mgr_);
  // Dropping the last reference to the context destroys it and its share of the request. If the
  // request survived this, something else would still be holding it.
  vc.reset();
  EXPECT_TRUE(weak.expired());
}

// The guard over the framework-neutral request: the token found where the
// configuration says (the cookie parsed from the Cookie header), and the
// check's three outcomes with the answers a refusal gets.
TEST_F(VeltraContextTest, GuardChecksARequestOfAnyFramework) {
  cfg_->IsReadCookie = true;
  auto token = mgr_->Login("1000", "phone");
  ASSERT_TRUE(token);
  std::map<std::string, std::string> headers, query;
  adapter::RequestCallbacks callbacks{
      .Header =
          [&](std::string_view n) {
            auto it = headers.find(std::string(n));
            return it == headers.end() ? std::string() : it->second;
          },
      .Query =
          [&](std::string_view n) {
            auto it = query.find(std::string(n));
            return it == query.end() ? std::string() : it->second;
          },
  };
  using Outcome = manager::TokenCheck::Outcome;
  const struct {
    const char* Name;
    std::map<std::string, std::string> Headers, Query;
    Outcome Want;
  } cases[] = {
      {"no token", {}, {}, Outcome::kNotLogin},
      {"header", {{"token", *token}}, {}, Outcome::kLive},
      {"bearer", {{"Authorization", "Bearer " + *token}}, {}, Outcome::kLive},
      {"cookie", {{"Cookie", "a=1; token=" + *token}}, {}, Outcome::kLive},
      {"query", {}, {{"token", *token}}, Outcome::kLive},
      {"unknown token", {{"token", "nonsense"}}, {}, Outcome::kNotLogin},
  };
  for (const auto& c : cases) {
    headers = c.Headers;
    query = c.Query;
    adapter::CallbackRequest request(callbacks);
    const manager::TokenCheck check = Guard(mgr_, request);
    EXPECT_EQ(check.State, c.Want) << c.Name;
    std::optional<manager::TokenCheck> async;
    GuardAsync(mgr_, request, [&](manager::TokenCheck t) { async = std::move(t); });
    ASSERT_TRUE(async) << c.Name << ": the in-memory store answers at once";
    EXPECT_EQ(async->State, c.Want) << c.Name;
    EXPECT_EQ(async->LoginID, check.LoginID) << c.Name;
    EXPECT_EQ(check.LoginID, c.Want == Outcome::kLive ? "1000" : "") << c.Name;
    if (c.Want != Outcome::kLive) {
      EXPECT_EQ(DefaultRefusal(check).Status, 401) << c.Name;
      EXPECT_EQ(DefaultRefusal(check).Body, R"({"code":401,"message":"未登录"})") << c.Name;
    }
  }

  // A store that cannot answer is not a missing token: 503, without the cause.
  auto failing = std::make_shared<adapter::testing::FailingStore>(storage::memory::NewStorage());
  auto down = manager::NewManager(failing, cfg_);
  token = down->Login("1000");
  ASSERT_TRUE(token);
  failing->FailOn(adapter::testing::FailingStore::Op::kLookup, "",
                  base::Error(base::ErrorCode::kUnavailable, "storage unavailable: at 10.0.0.7"));
  headers = {{"token", *token}};
  adapter::CallbackRequest request(callbacks);
  const manager::TokenCheck check = Guard(down, request);
  EXPECT_EQ(check.State, Outcome::kStoreError);
  std::optional<manager::TokenCheck> async;
  GuardAsync(down, request, [&](manager::TokenCheck t) { async = std::move(t); });
  ASSERT_TRUE(async);
  EXPECT_EQ(async->State, Outcome::kStoreError);
  EXPECT_EQ(DefaultRefusal(check).Status, 503);
  EXPECT_EQ(DefaultRefusal(check).Body, R"({"error":"storage unavailable"})");
}

}  // namespace
}  // namespace veltra::core::context
