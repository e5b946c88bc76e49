// A GoogleTest fixture that runs the demo service binary once per test
// suite on port 8080, with the request helpers its tests share.
#ifndef VELTRA_TESTS_E2E_SERVICE_TEST_H_
#define VELTRA_TESTS_E2E_SERVICE_TEST_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "veltra/tests/e2e/harness.h"

namespace veltra::e2e {

inline constexpr int kPort = 8080;
inline constexpr const char* kNotLoggedIn = R"({"code":401,"message":"未登录"})";

// The token of a login answer {"message":"登录成功","token":"…"}, or "".
inline std::string TokenOf(const std::string& body) {
  const std::string prefix = R"({"message":"登录成功","token":")";
  if (!body.starts_with(prefix) || !body.ends_with("\"}")) return "";
  return body.substr(prefix.size(), body.size() - prefix.size() - 2);
}

class ServiceTest : public testing::Test {
 protected:
  // Starts the service (a suite that needs more set-up first defines its own
  // SetUpTestSuite and calls this one).
  static void SetUpTestSuite() {
    service_ = new Process(WEB_SIMPLE_BINARY);
    if (!service_->WaitListening(kPort, 30'000)) {
      service_->WaitExit(5'000);  // for its last words
      FAIL() << "web-simple did not start listening on " << kPort
             << " (is the port taken by another program?); stderr:\n"
             << service_->Stderr();
    }
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->Running()) << service_->Stderr();
  }
  void TearDown() override {
    // Whatever a test did, the service is still up.
    EXPECT_TRUE(service_->Running()) << service_->Stderr();
  }

  static Response must(std::optional<Response> r) {
    EXPECT_TRUE(r.has_value()) << "no answer";
    return r.value_or(Response{});
  }
  static Response get(const std::string& target, const Headers& headers = {}) {
    return must(Request(kPort, "GET", target, headers));
  }
  static Response post(const std::string& target, const Headers& headers = {},
                       std::optional<std::string_view> body = std::string_view()) {
    return must(Request(kPort, "POST", target, headers, body));
  }
  static Response postForm(const std::string& target, const std::string& form) {
    return post(target, {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
  }

  // Logs in the already urlencoded `id` and answers its token ("" on
  // failure).
  static std::string loginEncoded(std::string_view id) {
    const Response r = postForm("/login", "user_id=" + std::string(id));
    EXPECT_EQ(r.Status, 200) << r.Body;
    return TokenOf(r.Body);
  }
  // Logs `id` in and answers its token ("" on failure).
  static std::string login(std::string_view id) { return loginEncoded(PercentEncode(id)); }
  static Response check(std::string_view token) {
    return get("/check", {{"token", std::string(token)}});
  }

  inline static Process* service_ = nullptr;
};

}  // namespace veltra::e2e

#endif  // VELTRA_TESTS_E2E_SERVICE_TEST_H_
