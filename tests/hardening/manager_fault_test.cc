// The Manager over a store and a random source that fail on purpose: every
// error reaches the caller with its documented text (the cause reachable
// where it wraps one), errors that are to be dropped are dropped, and no
// failed login leaves a live token that no caller holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/core/adapter/testing/failing_store.h"
#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"
#include "veltra/platform/clock/clock.h"
#include "veltra/platform/env/env.h"
#include "veltra/platform/random/random.h"
#include "veltra/platform/random/testing/sources.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::hardening {
namespace {

using core::adapter::testing::FailingStore;
using Op = FailingStore::Op;
using testing::IsEmpty;
using testing::SizeIs;

// Each test sets config_, env_ and its fault rules, then goes through manager(), whose first call
// builds the Manager over a FailingStore wrapped around in-memory storage. Rules set with FailOn
// stay until Heal, and calls made through store_->Inner() bypass them, so tests can look at what
// is really stored while the Manager sees failures.
class ManagerFaults : public testing::Test {
 protected:
  ManagerFaults() {
    clock_->SetSeconds(1'700'000'000);
    env_ = platform::env::Env::Default();
    // The clock goes into env_ before the storage and the Manager are built from it, so one
    // AdvanceSeconds moves record expiry and the inactivity check together.
    env_.Clock = clock_;
    store_ = std::make_shared<FailingStore>(storage::memory::NewStorage(env_));
    config_ = core::config::DefaultConfig();
    config_->Timeout = 7200;
    // With renewal off, a check starts no background write that could run into a test's rule; the
    // renewal test switches it back on.
    config_->AutoRenew = false;
  }

  // Built after the test has set the configuration and the environment.
  core::manager::Manager& manager() {
    // Built once per test and then reused, so a change to env_ must come before the first call.
    if (!manager_) manager_ = core::manager::NewManager(store_, config_, env_);
    return *manager_;
  }

  // The live keys under `prefix`, read past the fault rules.
  std::vector<std::string> keysUnder(const std::string& prefix) {
    auto keys = store_->Inner().Keys(prefix + "*");
    // EXPECT, not ASSERT, because ASSERT needs a function returning void. A failed listing gives
    // an empty vector, which would satisfy IsEmpty, but the test is already marked failed by then.
    EXPECT_TRUE(keys.has_value());
    return keys ? *keys : std::vector<std::string>{};
  }

  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
  platform::env::Env env_;
  std::shared_ptr<FailingStore> store_;
  std::shared_ptr<core::config::Config> config_;
  std::shared_ptr<core::manager::Manager> manager_;
};

// A failed write during Login, by the key it was for: what the caller gets,
// what stays stored, and that the store works again once it heals.
TEST_F(ManagerFaults, FailedWritesDuringLogin) {
  // One error object serves all cases, so SameAs can tell the store's own value handed through
  // from a new error that wraps it.
  const base::Error down("store down");
  const struct {
    const char* FailSet;
    bool Ok;
    const char* Text;
    bool Unchanged;  // the store's error value itself
  } cases[] = {
      {"veltra:token:", false, "store down", true},
      {"veltra:account:", false, "failed to save account mapping: store down", false},
      {"veltra:session:", true, "", false},  // session writes do not fail a login
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FailSet);
    store_->Heal();
    // Each failing case ends with a successful login whose records stay behind. Without this
    // clear, the session written at the end of the account case would still be there when the
    // session case expects none.
    ASSERT_TRUE(store_->Inner().Clear().has_value());
    store_->FailOn(Op::kSet, c.FailSet, down);
    const auto token = manager().Login("1000", {"web"});
    ASSERT_EQ(token.has_value(), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(*manager().GetLoginID(*token), "1000");
      EXPECT_THAT(keysUnder("veltra:session:"), IsEmpty());
      continue;
    }
    EXPECT_EQ(token.error().Text(), c.Text);
    // Is looks through wrapping and so holds for both failing cases, while SameAs on the outer
    // error holds only where the token write's error comes back unwrapped.
    EXPECT_TRUE(token.error().Is(down));
    EXPECT_EQ(token.error().SameAs(down), c.Unchanged);
    if (!c.Unchanged) {
      ASSERT_NE(token.error().Cause(), nullptr);
      EXPECT_TRUE(token.error().Cause()->SameAs(down));
    }
    // No record is left that no caller was given, and no session began.
    EXPECT_THAT(keysUnder("veltra:token:"), IsEmpty());
    EXPECT_THAT(keysUnder("veltra:account:"), IsEmpty());
    EXPECT_THAT(keysUnder("veltra:session:"), IsEmpty());
    // The widest prefix also catches families not named above, such as the "veltra:tokens:" index,
    // which "veltra:token:" does not match because of its final colon.
    EXPECT_THAT(keysUnder("veltra:"), IsEmpty());

    store_->Heal();
    const auto again = manager().Login("1000");
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(manager().IsLogin(*again));
  }
}

struct StyleCase {
  const char* Style;
  // kWrapsError is a login that returns an error around the source's failure, kDrawsNothing one
  // that succeeds although the source fails, and kFault one that throws base::Fault instead of
  // returning an error.
  enum { kWrapsError, kDrawsNothing, kFault } Outcome;
};

TEST_F(ManagerFaults, FailingRandomSourceByTokenStyle) {
  const StyleCase cases[] = {
      {"simple", StyleCase::kWrapsError},   {"random32", StyleCase::kWrapsError},
      {"random64", StyleCase::kWrapsError}, {"random128", StyleCase::kWrapsError},
      {"hash", StyleCase::kWrapsError},     {"timestamp", StyleCase::kWrapsError},
      {"tik", StyleCase::kWrapsError},      {"jwt", StyleCase::kDrawsNothing},
      {"uuid", StyleCase::kFault},          {"UUID", StyleCase::kFault},  // unknown: uuid
  };
  auto random = std::make_shared<platform::random::testing::FailingSource>();
  // Has to precede the first manager() call in the loop, since the Manager is built from env_
  // there.
  env_.Random = random;
  for (const StyleCase& c : cases) {
    SCOPED_TRACE(c.Style);
    // One Manager serves the whole loop, so the cases depend on it seeing this change through the
    // shared config at the next login.
    config_->TokenStyle = c.Style;
    ASSERT_TRUE(store_->Inner().Clear().has_value());
    switch (c.Outcome) {
      case StyleCase::kWrapsError: {
        const auto token = manager().Login("1000");
        ASSERT_FALSE(token.has_value());
        EXPECT_EQ(token.error().Text(), "failed to generate token: entropy exhausted");
        ASSERT_NE(token.error().Cause(), nullptr);
        EXPECT_TRUE(token.error().Cause()->SameAs(random->Failure()));
        EXPECT_TRUE(token.error().Is(random->Failure()));
        // The empty prefix becomes the pattern "*", so this covers the entire store: the token is
        // generated before anything is written.
        EXPECT_THAT(keysUnder(""), IsEmpty());
        break;
      }
      case StyleCase::kDrawsNothing: {
        const auto token = manager().Login("1000");
        ASSERT_TRUE(token.has_value()) << token.error().Text();
        EXPECT_TRUE(manager().IsLogin(*token));
        break;
      }
      case StyleCase::kFault:
        // The fault leaves Login as an exception, so there is no result to inspect; IgnoreError
        // only discards the value if nothing is thrown, and then EXPECT_THROW fails.
        EXPECT_THROW(manager().Login("1000").IgnoreError(), base::Fault);
        EXPECT_THAT(keysUnder(""), IsEmpty());
        break;
    }
  }
}

// Kickout reads the account mapping to find the token and then deletes the token's record. The
// test fails each step in turn and checks after each that the token is still live.
TEST_F(ManagerFaults, KickoutPassesTheDeleteAndReadErrorsOnAndTreatsAMissingMappingAsNothing) {
  const auto token = manager().Login("1000");
  ASSERT_TRUE(token.has_value());

  const base::Error busy("store busy");
  store_->FailOn(Op::kDelete, "veltra:token:", busy);
  const auto st = manager().Kickout("1000");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(busy));
  EXPECT_TRUE(manager().IsLogin(*token));

  store_->Heal();
  const base::Error readFailed(base::ErrorCode::kUnavailable,
                               "storage unavailable: read timed out");
  // The delete rule is gone after Heal, so only the mapping read can be the source of this error.
  store_->FailOn(Op::kGet, "veltra:account:", readFailed);
  const auto unread = manager().Kickout("1000");
  ASSERT_FALSE(unread.has_value());
  EXPECT_TRUE(unread.error().SameAs(readFailed));
  EXPECT_TRUE(manager().IsLogin(*token));

  // Only a missing mapping means nothing to kick out.
  store_->Heal();
  // The error names a key other than the one being read, so what counts is the kind of error, not
  // its text.
  store_->FailOn(Op::kGet, "veltra:account:", core::adapter::KeyNotFound("veltra:account:x"));
  EXPECT_TRUE(manager().Kickout("1000").has_value());
  EXPECT_TRUE(manager().IsLogin(*token));

  store_->Heal();
  // This finds the token through the mapping, so the failed attempts above must have left the
  // mapping in place; had the failed delete dropped it, the token could no longer be kicked out.
  EXPECT_TRUE(manager().Kickout("1000").has_value());
  EXPECT_FALSE(manager().IsLogin(*token));
  EXPECT_TRUE(manager().Kickout("never-logged-in").has_value());
}

// Reads failing on every key and token deletes failing together.
TEST_F(ManagerFaults, ReadAndDeleteFailures) {
  const base::Error down("store down");
  store_->FailOn(Op::kGet, "veltra:", down);
  store_->FailOn(Op::kDelete, "veltra:token:", down);
  // A non-concurrent login first kicks out the account's earlier token, which makes Login itself
  // run into the failing mapping read.
  config_->IsConcurrent = false;
  const auto token = manager().Login("1000");  // the kick-out's failed read is ignored
  ASSERT_TRUE(token.has_value());

  // The store's read error becomes "token not found", without the cause.
  auto id = manager().GetLoginID(*token);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "token not found");
  EXPECT_EQ(id.error().Cause(), nullptr);

  // A store that cannot read the mapping or delete the record is no success.
  auto unread = manager().Kickout("1000");
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().SameAs(down));
  auto kept = manager().LogoutByToken(*token);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().SameAs(down));

  // Only the read rules are lifted. Kickout now gets past the mapping and reaches the delete,
  // which still fails.
  store_->Heal(Op::kGet);
  auto kicked = manager().Kickout("1000");
  ASSERT_FALSE(kicked);
  EXPECT_TRUE(kicked.error().SameAs(down));  // the delete's error unchanged
}

TEST_F(ManagerFaults, LogoutPassesTheDeleteErrorOnAndTheTokenStaysLive) {
  const auto token = manager().Login("1000");
  ASSERT_TRUE(token.has_value());
  const base::Error gone("gone away");
  // An empty prefix matches every key, so no delete of any record can succeed.
  store_->FailOn(Op::kDelete, "", gone);
  const auto st = manager().LogoutByToken(*token);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(gone));
  // One delete in total: the logout gives up at the first failure, without retrying or moving on
  // to other keys.
  EXPECT_EQ(store_->Calls(Op::kDelete), 1u);
  EXPECT_TRUE(manager().IsLogin(*token));

  store_->Heal();
  EXPECT_TRUE(manager().LogoutByToken(*token).has_value());
  EXPECT_FALSE(manager().IsLogin(*token));
  EXPECT_TRUE(manager().LogoutByToken(*token).has_value());  // already gone: success
}

TEST_F(ManagerFaults, AFullStoreFailsTheLoginWithItsTextAndLeavesNoToken) {
  const base::Error full("storage full");
  // The token record's write error comes back unwrapped, so the caller can recognise a full store
  // by the error value itself.
  store_->FailOn(Op::kSet, "veltra:token:", full);
  const auto token = manager().Login("1000");
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().SameAs(full));
  EXPECT_THAT(keysUnder("veltra:token:"), IsEmpty());
}

TEST_F(ManagerFaults, UnreadableRecordGivesTokenNotFoundWithoutTheStoreText) {
  const auto token = manager().Login("1000");
  ASSERT_TRUE(token.has_value());
  // Only reads of the record's content fail. GetLoginID needs that content, whereas CheckLogin can
  // still succeed because it does not depend on this read.
  store_->FailOn(Op::kGet, "veltra:token:", base::Error("io error on shard 3"));

  const auto id = manager().GetLoginID(*token);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "token not found");
  EXPECT_EQ(id.error().Cause(), nullptr);
  EXPECT_TRUE(manager().CheckLogin(*token).has_value());  // existence alone decides
}

TEST_F(ManagerFaults, InactivityCheckIsSkippedWhileTheRecordCannotBeRead) {
  config_->ActiveTimeout = 60;
  const auto token = manager().Login("1000");
  ASSERT_TRUE(token.has_value());
  // 61 idle seconds pass the 60-second limit but are far below the 7200-second lifetime, so only
  // the inactivity check can end this token.
  clock_->AdvanceSeconds(61);

  store_->FailOn(Op::kGet, "veltra:token:", base::Error("read failed"));
  // Without the record there is no last activity to compare, so the token counts as live and must
  // not be deleted on a guess.
  EXPECT_TRUE(manager().IsLogin(*token));
  EXPECT_THAT(keysUnder("veltra:token:"), SizeIs(1));

  store_->Heal();
  // The same check can now read the record, finds it idle too long, and removes it before
  // returning.
  EXPECT_FALSE(manager().IsLogin(*token));
  EXPECT_THAT(keysUnder("veltra:token:"), IsEmpty());
}

TEST_F(ManagerFaults, FailedKickoutBeforeANonConcurrentLoginIsIgnored) {
  config_->IsConcurrent = false;
  const auto first = manager().Login("1000");
  ASSERT_TRUE(first.has_value());
  store_->FailOn(Op::kDelete, "veltra:token:", base::Error("delete failed"));
  const auto second = manager().Login("1000");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(manager().IsLogin(*second));
  EXPECT_TRUE(manager().IsLogin(*first));  // could not be removed
}

TEST_F(ManagerFaults, RenewalFailuresAreDroppedAndTheNextCheckRenews) {
  config_->AutoRenew = true;
  const auto token = manager().Login("1000");
  ASSERT_TRUE(token.has_value());
  const std::string key = "veltra:token:" + *token;
  clock_->AdvanceSeconds(100);

  // Both store operations a renewal might use are failed, so it cannot get through by either one.
  store_->FailOn(Op::kSetIfExists, "veltra:token:", base::Error("write failed"));
  store_->FailOn(Op::kExpire, "veltra:token:", base::Error("write failed"));
  ASSERT_TRUE(manager().CheckLogin(*token).has_value());
  // Renewal runs in the background. Waiting here makes sure the failed attempt is over before the
  // TTL is read and before Heal, after which a late attempt would succeed.
  manager().WaitIdle();
  auto ttl = store_->Inner().TTL(key);
  ASSERT_TRUE(ttl.has_value());
  // 100 seconds have passed, so 7100 remain; the bound of 7101 leaves one second of slack.
  EXPECT_LE(*ttl, std::chrono::seconds(7200 - 99));  // not pushed forward

  store_->Heal();
  ASSERT_TRUE(manager().CheckLogin(*token).has_value());
  manager().WaitIdle();
  ttl = store_->Inner().TTL(key);
  ASSERT_TRUE(ttl.has_value());
  // The clock has not moved since, so a renewed record is back at about 7200 seconds, above the
  // 7199 bound, where an unrenewed one would show 7100.
  EXPECT_GT(*ttl, std::chrono::seconds(7200 - 1));
}

TEST_F(ManagerFaults, FailedIndexWriteFailsTheLoginAndLeavesNoToken) {
  const base::Error down("index shard down");
  // This prefix is the per-account token index, not the token records, so writing the record
  // itself is not what fails.
  store_->FailOn(Op::kIndexAdd, "veltra:tokens:", down);
  const auto token = manager().Login("1000");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Text(), "failed to index token: index shard down");
  ASSERT_NE(token.error().Cause(), nullptr);
  EXPECT_TRUE(token.error().Cause()->SameAs(down));
  EXPECT_THAT(keysUnder("veltra:token:"), IsEmpty());
}

TEST_F(ManagerFaults, LogoutAllReportsTokensItCouldNotEndAndKeepsThemListed) {
  const auto a = manager().Login("1000");
  const auto b = manager().Login("1000", {"phone"});
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The rule names b's full key, so a's delete still goes through and the call succeeds only in
  // part.
  store_->FailOn(Op::kDelete, "veltra:token:" + *b, base::Error("delete failed"));
  const auto ended = manager().LogoutAll("1000");
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().Text(), "failed to end token: delete failed");
  EXPECT_FALSE(manager().IsLogin(*a));
  EXPECT_TRUE(manager().IsLogin(*b));
  store_->Heal();
  const auto listed = manager().GetTokens("1000");
  ASSERT_TRUE(listed.has_value());
  ASSERT_THAT(*listed, SizeIs(1));
  EXPECT_EQ((*listed)[0].Token, *b);
  // Only b is left, so the count is 1; value_or turns an error into 0, which fails the comparison.
  EXPECT_EQ(manager().LogoutAll("1000").value_or(0), 1u);

  // No token is left by now, yet an unreadable index must be reported as an error and not pass for
  // an empty list.
  store_->FailOn(Op::kIndexMembers, "veltra:tokens:", base::Error("read failed"));
  EXPECT_EQ(manager().LogoutAll("1000").error().Text(), "failed to list tokens: read failed");
  EXPECT_EQ(manager().GetTokens("1000").error().Text(), "failed to list tokens: read failed");
}

}  // namespace
}  // namespace veltra::hardening
