#include "veltra/platform/log/internal/queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "veltra/platform/log/log.h"

namespace veltra::platform::log::internal {
namespace {

using namespace std::chrono_literals;

// A pipe whose reader starts reading only when the test says so.
class StalledPipe {
 public:
  StalledPipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~StalledPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int WriteFd() const { return fds_[1]; }
  // Reads until `done` holds for what was read. Each read waits for the
  // writer (poll); `limit` only bounds a test that would otherwise hang.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done,
                        std::chrono::seconds limit = 60s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (!done(out)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{.fd = fds_[0], .events = POLLIN, .revents = 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fds_[2];
};

// The sum of the counts of the "[log] N log lines dropped" lines in `out`,
// and how many such lines there are.
std::pair<uint64_t, size_t> NoticedCount(const std::string& out) {
  constexpr std::string_view kMark = " [log] ";
  uint64_t sum = 0;
  size_t lines = 0;
  for (size_t at = out.find(kMark); at != std::string::npos; at = out.find(kMark, at + 1)) {
    const size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    sum += std::stoull(out.substr(at + kMark.size()));
    ++lines;
  }
  return {sum, lines};
}

TEST(LogQueueTest, AFullQueueDropsCountsAndTellsOnceCaughtUp) {
  StalledPipe pipe;
  constexpr size_t kCapacity = 8 * 1024;
  Queue queue(kCapacity);
  const std::string line(99, 'x');  // 100 bytes with its line break
  // The pipe (64 KiB) and the queue (8 KiB) take about 740 lines; the rest
  // must be dropped, and Push must never wait.
  constexpr int kLines = 5000;
  for (int i = 0; i < kLines; ++i) queue.Push(pipe.WriteFd(), line + "\n");
  EXPECT_GT(queue.Dropped(), 0u);
  EXPECT_LT(queue.Dropped(), static_cast<uint64_t>(kLines));

  // The writer may catch up more than once while the lines come in; the
  // counts it writes add up to every line dropped. Lines accepted after the
  // last drop may follow the last notice, so the reader waits for both:
  // every count told and every line kept.
  const uint64_t dropped = queue.Dropped();
  const size_t kept = static_cast<size_t>(kLines) - dropped;
  const std::string out = pipe.ReadUntil([&](const std::string& got) {
    return NoticedCount(got).first == dropped &&
           static_cast<size_t>(std::count(got.begin(), got.end(), 'x')) == kept * 99;
  });
  const auto [told, notices] = NoticedCount(out);
  EXPECT_EQ(told, dropped) << out.size();
  EXPECT_GE(notices, 1u);
  EXPECT_TRUE(queue.Flush(10s));
  // Every line that was not dropped arrived whole.
  EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), 'x')), kept * 99);
  EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), kept + notices);

  // Once caught up, nothing more is dropped and nothing is told again.
  queue.Push(pipe.WriteFd(), "after\n");
  EXPECT_EQ(pipe.ReadUntil([](const std::string& got) { return got.ends_with("after\n"); }),
            "after\n");
  EXPECT_EQ(queue.Dropped(), dropped);
}

TEST(LogQueueTest, FlushWaitsForWhatWasQueued) {
  StalledPipe pipe;
  Queue queue(kQueueBytes);
  for (int i = 0; i < 100; ++i) queue.Push(pipe.WriteFd(), "line " + std::to_string(i) + "\n");
  EXPECT_TRUE(queue.Flush(10s));
  const std::string out =
      pipe.ReadUntil([](const std::string& got) { return got.ends_with("line 99\n"); });
  EXPECT_TRUE(out.starts_with("line 0\nline 1\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 100);
  EXPECT_EQ(queue.Dropped(), 0u);
}

TEST(LogLimitedTest, OneLinePerDistinctTextPerSecond) {
  testing::internal::CaptureStderr();
  // The second could turn between the calls; then each text shows twice.
  for (int i = 0; i < 50; ++i) {
    PrintlnLimited("storage unavailable: connect to a");
    PrintlnLimited("storage unavailable: connect to b");
  }
  ASSERT_TRUE(Flush());
  const std::string out = testing::internal::GetCapturedStderr();
  auto count = [&](std::string_view s) {
    size_t n = 0;
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(count("connect to a\n"), 1u) << out;
  EXPECT_LE(count("connect to a\n"), 2u) << out;
  EXPECT_GE(count("connect to b\n"), 1u) << out;
  EXPECT_LE(count("connect to b\n"), 2u) << out;
}

}  // namespace
}  // namespace veltra::platform::log::internal
