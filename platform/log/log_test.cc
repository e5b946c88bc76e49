/*
 * Checks the text of the console log's lines and the order in which they reach standard error. The
 * formatting tests pass fixed Unix seconds under a TimeZone guard, so neither the clock nor the
 * machine's zone affects them. The printing tests go through the writer thread and depend on
 * Flush, called directly or inside Fatal.
 */
#include "veltra/platform/log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace veltra::platform::log {
namespace {

class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself, so each change is followed by tzset.
    tzset();
  }
  ~TimeZone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(LogTest, PrefixIsLocalTime) {
  struct Case {
    const char* Tz;
    int64_t Seconds;
    const char* Want;
  };
  // POSIX offsets count hours west of UTC: "UTC+5" turns 22:13:20 into 17:13:20.
  const Case cases[] = {
      {"UTC0", 0, "1970/01/01 00:00:00 "},
      {"UTC0", 1700000000, "2023/11/14 22:13:20 "},
      {"UTC-8", 1700000000, "2023/11/15 06:13:20 "},  // eight hours east
      {"UTC+5", 1700000000, "2023/11/14 17:13:20 "},
      {"UTC0", 951782400, "2000/02/29 00:00:00 "},
      {"UTC0", 253402300799, "9999/12/31 23:59:59 "},
  };
  for (const Case& c : cases) {
    TimeZone tz(c.Tz);
    std::string out;
    AppendTimePrefix(out, c.Seconds);
    EXPECT_EQ(out, c.Want) << c.Tz << " " << c.Seconds;
  }
}

TEST(LogTest, LineEndsWithExactlyOneBreak) {
  TimeZone tz("UTC0");
  EXPECT_EQ(FormatLine(0, "服务器启动在端口: 8080"),
            "1970/01/01 00:00:00 服务器启动在端口: 8080\n");
  EXPECT_EQ(FormatLine(0, "already ended\n"), "1970/01/01 00:00:00 already ended\n");
  EXPECT_EQ(FormatLine(0, ""), "1970/01/01 00:00:00 \n");
}

TEST(LogTest, PrintlnWritesToStandardError) {
  testing::internal::CaptureStderr();
  Println("hello");
  // The writer must finish while standard error is still captured; otherwise the line could miss
  // the captured text.
  ASSERT_TRUE(Flush());
  std::string got = testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD HH:MM:SS hello\n": digits everywhere but the separators.
  const std::string_view shape = "dddd/dd/dd dd:dd:dd hello\n";
  ASSERT_EQ(got.size(), shape.size()) << got;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(got[i] >= '0' && got[i] <= '9') << got;
    } else {
      EXPECT_EQ(got[i], shape[i]) << got;
    }
  }
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("服务器启动失败:boom"), testing::ExitedWithCode(1), "服务器启动失败:boom");
}

// Fatal ends in _exit, which would lose the queued line without the flush before it. The ".*"
// spans the second line's time prefix.
TEST(LogDeathTest, FatalWritesTheLinesQueuedBeforeIt) {
  EXPECT_EXIT(
      {
        Println("服务器启动在端口: 8080");
        Fatal("服务器启动失败:boom");
      },
      testing::ExitedWithCode(1), "服务器启动在端口: 8080\n.*服务器启动失败:boom");
}

TEST(LogTest, DroppedLineWording) {
  TimeZone tz("UTC0");
  EXPECT_EQ(DroppedLine(0, 1234), "1970/01/01 00:00:00 [log] 1234 log lines dropped\n");
}

}  // namespace
}  // namespace veltra::platform::log
