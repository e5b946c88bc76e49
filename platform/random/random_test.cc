#include "veltra/platform/random/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include "veltra/platform/random/testing/sources.h"

namespace veltra::platform::random {
namespace {

using veltra::platform::random::testing::ScriptedSource;

TEST(Uniform, RedrawsOutOfRangeValuesAndNeverReducesModulo) {
  struct Case {
    uint32_t Bound;
    std::vector<uint8_t> Script;
    uint32_t Want;
    int Draws;
  };
  const Case cases[] = {
      {62, {62, 63, 0}, 0, 3},        // 62 and 63 are drawn again
      {62, {0x45}, 5, 1},             // 69: low six bits kept (69 % 62 would be 7)
      {62, {0xbf, 61}, 61, 2},        // 0xbf & 63 = 63, drawn again
      {3, {0x03, 0x07, 0x02}, 2, 3},  // two low bits; 3 is out of range
      {200, {201, 255, 199}, 199, 3},
      {2, {0xff}, 1, 1},
      {256, {0xff}, 255, 1},
      {1, {}, 0, 0},  // a single choice needs no randomness
  };
  for (const Case& c : cases) {
    ScriptedSource src(c.Script);
    auto v = src.Uniform(c.Bound);
    ASSERT_TRUE(v) << c.Bound << ": " << v.error().Text();
    EXPECT_EQ(*v, c.Want) << c.Bound;
    EXPECT_EQ(src.Fills(), c.Draws) << c.Bound;
  }
}

TEST(Uniform, EveryByteValueGivesAnExactlyUniformSpread) {
  // Fed each of the 256 byte values once, bound 62 keeps 4 x 62 of them and
  // yields every number exactly four times.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  ScriptedSource src(all);
  std::array<int, 62> counts{};
  for (int i = 0; i < 4 * 62; ++i) {
    auto v = src.Uniform(62);
    ASSERT_TRUE(v);
    ASSERT_LT(*v, 62u);
    ++counts[*v];
  }
  for (int n : counts) EXPECT_EQ(n, 4);
}

TEST(Uniform, ReturnsTheSourceErrorUnchanged) {
  ScriptedSource empty({});
  auto v = empty.Uniform(62);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().SameAs(empty.Failure()));

  ScriptedSource failsOnRedraw({63});  // the redraw finds the script empty
  v = failsOnRedraw.Uniform(62);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().SameAs(failsOnRedraw.Failure()));
}

TEST(Uniform, BoundOutsideOneByteRangeIsAFault) {
  ScriptedSource src({1, 2, 3});
  EXPECT_THROW((void)src.Uniform(0), base::Fault);
  EXPECT_THROW((void)src.Uniform(257), base::Fault);
  EXPECT_EQ(src.Fills(), 0);
}

TEST(SystemSource, FillsAndDrawsInRange) {
  auto src = SystemSource();
  EXPECT_EQ(src, SystemSource());
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(src->Fill(a));
  ASSERT_TRUE(src->Fill(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, decltype(a){});
  EXPECT_TRUE(src->Fill({}));
  for (int i = 0; i < 1000; ++i) {
    auto v = src->Uniform(62);
    ASSERT_TRUE(v);
    ASSERT_LT(*v, 62u);
  }
}

TEST(SystemSource, ServesManyThreadsAtOnce) {
  auto src = SystemSource();
  std::vector<std::thread> threads;
  std::array<bool, 8> ok{};
  for (size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      bool good = true;
      std::array<uint8_t, 16> buf;
      for (int i = 0; i < 500; ++i) {
        good = good && src->Fill(buf).has_value();
        auto v = src->Uniform(62);
        good = good && v && *v < 62;
      }
      ok[t] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (bool good : ok) EXPECT_TRUE(good);
}

TEST(SystemSource, NeverHandsOutTheSameBytesTwice) {
  // Small draws come out of one buffered block after another; every 16-byte
  // draw, across many refills, is a fresh one.
  auto src = SystemSource();
  std::set<std::array<uint8_t, 16>> seen;
  for (int i = 0; i < 20000; ++i) {
    std::array<uint8_t, 16> b;
    ASSERT_TRUE(src->Fill(b));
    ASSERT_TRUE(seen.insert(b).second) << "draw " << i << " repeated an earlier one";
  }
  // Sizes that do not divide the block, and one above the buffered size.
  std::array<uint8_t, 7> odd{};
  std::vector<uint8_t> big(4096);
  std::array<uint8_t, 16> after;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(src->Fill(odd));
  ASSERT_TRUE(src->Fill(big));
  ASSERT_TRUE(src->Fill(after));
  EXPECT_FALSE(seen.contains(after));
}

TEST(SystemSource, AForkedChildDrawsOtherBytesThanItsParent) {
  auto src = SystemSource();
  std::array<uint8_t, 16> first;
  ASSERT_TRUE(src->Fill(first));  // the block the child inherits is in use
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<uint8_t, 16> b{};
    const bool ok = src->Fill(b).has_value();
    const ssize_t w = ::write(fds[1], b.data(), b.size());
    ::_exit(ok && w == static_cast<ssize_t>(b.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<uint8_t, 16> parent;
  ASSERT_TRUE(src->Fill(parent));
  std::array<uint8_t, 16> fromChild{};
  ASSERT_EQ(::read(fds[0], fromChild.data(), fromChild.size()),
            static_cast<ssize_t>(fromChild.size()));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(fromChild, parent);
  EXPECT_NE(fromChild, first);
}

}  // namespace
}  // namespace veltra::platform::random
