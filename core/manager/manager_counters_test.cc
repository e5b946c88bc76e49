// What a Manager counts into ManagerOptions::Metrics.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "veltra/core/manager/manager.h"
#include "veltra/platform/clock/clock.h"
#include "veltra/platform/metrics/metrics.h"
#include "veltra/platform/random/random.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::core::manager {
namespace {

// The value of `series` in `text`, or -1 when it is not there.
double Sample(const std::string& text, const std::string& series) {
  // The added newline lets a series on the very first line match too. Newline before and space
  // after pin the whole name, so a longer name with the same start is not taken.
  const std::string all = "\n" + text;
  const size_t pos = all.find("\n" + series + " ");
  // A count is never negative, so a missing series cannot pass for one that stands at 0.
  if (pos == std::string::npos) return -1;
  // Skips the newline, the name and the space: for "a 4", pos is 0 and the number starts at 0 + 1
  // + 2 = 3.
  return std::stod(all.substr(pos + series.size() + 2));
}

class ManagerCountersTest : public ::testing::Test {
 protected:
  ManagerCountersTest() {
    clock_->SetSeconds(1'700'000'000);
    cfg_->Timeout = 7200;
    ManagerOptions options;
    options.Metrics = registry_;
    mgr_ = NewManager(store_, cfg_, env_, options);
  }

  double sample(const std::string& series) const { return Sample(registry_->Text(), series); }

  // Members are built in this order: env_ needs clock_, and store_ needs env_.
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
  platform::env::Env env_{clock_, platform::random::SystemSource()};
  std::shared_ptr<adapter::Storage> store_ = storage::memory::NewStorage(env_);
  std::shared_ptr<config::Config> cfg_ = config::DefaultConfig();
  std::shared_ptr<platform::metrics::Registry> registry_ =
      std::make_shared<platform::metrics::Registry>();
  std::shared_ptr<Manager> mgr_;
};

TEST_F(ManagerCountersTest, CountsWhatSucceeded) {
  auto a = mgr_->Login("1000");
  auto b = mgr_->Login("1000", {"phone"});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(mgr_->Disable("2000", adapter::Duration(0)));
  EXPECT_FALSE(mgr_->Login("2000"));  // refused: not counted
  // The byte 0xFF never occurs in UTF-8, so this login fails before the disable key is read.
  EXPECT_FALSE(mgr_->Login("\xff"));  // refused: not counted
  ASSERT_TRUE(mgr_->LogoutByToken(*a));
  ASSERT_TRUE(mgr_->Kickout("1000", {"phone"}));
  ASSERT_TRUE(mgr_->Login("3000"));
  ASSERT_TRUE(mgr_->LogoutAll("3000"));
  auto pair = mgr_->LoginWithRefresh("4000");
  ASSERT_TRUE(pair);
  auto next = mgr_->Refresh(pair->RefreshToken);
  ASSERT_TRUE(next);
  // The token was spent by the refresh above, so this call adds to the reuse count and not to the
  // refreshes.
  auto reused = mgr_->Refresh(pair->RefreshToken);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().Text(), "refresh token reused");
  EXPECT_FALSE(mgr_->Refresh("no such refresh token"));

  // The 4 logins are two for "1000", one for "3000" and the one made by LoginWithRefresh; the 2
  // logouts are LogoutByToken and LogoutAll. The unknown refresh token adds to neither refresh
  // count.
  struct Case {
    const char* Series;
    double Want;
  } cases[] = {
      {"veltra_logins_total", 4},  // the refresh's new token is counted as a refresh
      {"veltra_logouts_total", 2},   {"veltra_kickouts_total", 1},
      {"veltra_refreshes_total", 1}, {"veltra_refresh_reuse_detections_total", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(sample(c.Series), c.Want) << c.Series;
}

// Both logins use the default device, so the second one ends the first token through the internal
// kickout, which must leave the public kick-out count alone.
TEST_F(ManagerCountersTest, ALoginThatKicksOutThePreviousTokenIsNoKickout) {
  cfg_->IsConcurrent = false;
  ASSERT_TRUE(mgr_->Login("1000"));
  ASSERT_TRUE(mgr_->Login("1000"));
  EXPECT_EQ(sample("veltra_logins_total"), 2);
  EXPECT_EQ(sample("veltra_kickouts_total"), 0);
}

TEST_F(ManagerCountersTest, RenewalsShowTheExecutorsCountsWhileTheManagerLives) {
  auto token = mgr_->Login("1000");
  ASSERT_TRUE(token);
  EXPECT_TRUE(mgr_->IsLogin(*token));  // issued this second: no renewal
  // Login noted the token as written in its own second; one second later that note no longer
  // covers the check, so a renewal is queued.
  clock_->AdvanceSeconds(1);
  EXPECT_TRUE(mgr_->IsLogin(*token));
  mgr_->WaitIdle();
  EXPECT_EQ(sample(R"(veltra_renewals_total{outcome="queued"})"), 1);
  EXPECT_EQ(sample(R"(veltra_renewals_total{outcome="coalesced"})"), 0);
  EXPECT_EQ(sample(R"(veltra_renewals_total{outcome="dropped"})"), 0);
  // Drops the fixture's reference, ending the Manager and with it the callbacks that read from it.
  mgr_.reset();
  EXPECT_EQ(registry_->Text().find("veltra_renewals_total"), std::string::npos);
  EXPECT_EQ(sample("veltra_logins_total"), 1);  // the stored counts stay
}

}  // namespace
}  // namespace veltra::core::manager
