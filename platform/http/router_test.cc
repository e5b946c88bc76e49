#include "veltra/platform/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltra/base/error.h"

namespace veltra::platform::http {
namespace {

class RouterTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* p :
         {"/", "/login", "/check", "/api/user", "/users/:id", "/users/:id/posts/:post", "/users/me",
          "/a/b/c", "/a/:x/d", "/files/:name/raw", "/trailing/"}) {
      router_.Add("GET", p, {});
    }
    router_.Add("POST", "/login", {});
    router_.Add("POST", "/api/kickout/:user_id", {});
  }

  // "pattern p1=v1 p2=v2", or "" when nothing matches.
  std::string lookup(std::string_view method, std::string_view path) {
    std::vector<std::string_view> values;
    const Router::Route* r = router_.Find(method, path, values);
    if (r == nullptr) return "";
    std::string out = r->Pattern;
    EXPECT_EQ(values.size(), r->Params.size());
    for (size_t i = 0; i < values.size() && i < r->Params.size(); ++i) {
      out += " " + r->Params[i] + "=" + std::string(values[i]);
    }
    return out;
  }

  Router router_;
};

TEST_F(RouterTest, Matches) {
  struct Case {
    std::string_view Method, Path, Want;
  };
  const Case cases[] = {
      {"GET", "/", "/"},
      {"GET", "/login", "/login"},
      {"POST", "/login", "/login"},
      {"GET", "/api/user", "/api/user"},
      {"POST", "/api/kickout/1000", "/api/kickout/:user_id user_id=1000"},
      // Split before decoding: an encoded slash stays in the raw value.
      {"POST", "/api/kickout/a%2Fb", "/api/kickout/:user_id user_id=a%2Fb"},
      {"GET", "/users/42/posts/7", "/users/:id/posts/:post id=42 post=7"},
      // A static segment wins over a parameter at the same place ...
      {"GET", "/users/me", "/users/me"},
      {"GET", "/users/you", "/users/:id id=you"},
      // ... and the parameter is tried when the static branch leads nowhere.
      {"GET", "/a/b/d", "/a/:x/d x=b"},
      {"GET", "/a/b/c", "/a/b/c"},
      // Static segments compare by decoded text.
      {"GET", "/ch%65ck", "/check"},
      {"GET", "/files/x/raw", "/files/:name/raw name=x"},
      {"GET", "/trailing/", "/trailing/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lookup(c.Method, c.Path), c.Want) << c.Method << " " << c.Path;
}

TEST_F(RouterTest, Misses) {
  struct Case {
    std::string_view Method, Path;
  };
  const Case cases[] = {
      {"GET", "/nowhere"},
      {"GET", "/api/kickout/1"},  // known path, other method
      {"HEAD", "/check"},
      {"OPTIONS", "/login"},
      {"get", "/check"},   // methods are case-sensitive
      {"GET", "/check/"},  // exact match: no trailing-slash redirect
      {"GET", "/trailing"},
      {"GET", "//check"},
      {"GET", "/LOGIN"},
      {"GET", "/users/"},  // a parameter never matches an empty segment
      {"GET", "/files//raw"},
      {"GET", "/users/1/posts"},
      {"GET", "/users/1/posts/2/x"},
      {"GET", "/api/user%2Fx"},  // "%2F" is not a separator
      {"GET", ""},
      {"GET", "check"},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(c.Method, c.Path), "") << c.Method << " " << c.Path;
}

TEST_F(RouterTest, BadPatternsAreFaults) {
  EXPECT_THROW(router_.Add("GET", "/login", {}), base::Fault);         // twice
  EXPECT_THROW(router_.Add("GET", "/users/:other", {}), base::Fault);  // name clash
  EXPECT_THROW(router_.Add("GET", "/x/:", {}), base::Fault);           // empty name
  EXPECT_THROW(router_.Add("GET", "relative", {}), base::Fault);
  EXPECT_THROW(router_.Add("GET", "", {}), base::Fault);
  EXPECT_NO_THROW(router_.Add("PUT", "/users/:other", {}));  // other tree
}

}  // namespace
}  // namespace veltra::platform::http
