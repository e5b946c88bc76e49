/*
 * Checks the exact text of formatted lines under fixed time zones, and what reaches standard error
 * through the asynchronous path. The formatting tests pass explicit times and compare whole
 * strings. The printing tests capture standard error and must call Flush before reading the
 * capture, because the writer thread does the writing. Form and level are shared by the whole
 * process, so the test that changes them puts back the defaults the others rely on.
 */
#include "veltra/platform/log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>

namespace veltra::platform::log {
namespace {

// Sets the process's time zone for one scope and puts the former one back at its end. The
// environment is shared, so objects must not overlap across threads.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // Copied into a string, since the setenv below may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself, so tzset makes the change take effect.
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

// POSIX zone strings count westward, so "UTC-8" is ahead of UTC: 22:13:20 plus eight hours falls
// on the next day at 06:13:20.
TEST(LogTest, PrefixIsLocalTime) {
  struct Case {
    const char* Tz;
    int64_t Seconds;
    const char* Want;
  };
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
  ASSERT_TRUE(Flush());
  std::string got = testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD HH:MM:SS hello\n": digits everywhere but the separators.
  const std::string_view shape = "dddd/dd/dd dd:dd:dd hello\n";
  // Must stop the test on a mismatch, because the loop indexes both strings by the length of
  // `shape`.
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

TEST(LogDeathTest, FatalWritesTheLinesQueuedBeforeIt) {
  // The statement runs in a child process. The pattern demands the queued line first, and its ".*"
  // covers the time prefix of the fatal one.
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

// The last case needs three replacements: FF can start no sequence, E4 lacks its third byte, and
// B8 is a continuation byte on its own.
TEST(LogTest, JsonLines) {
  struct Case {
    const char* Tz;
    int64_t Millis;
    Level At;
    std::string_view Line;
    const char* Want;
  };
  const Case cases[] = {
      {"UTC0", 1700000000123, Level::kInfo, "服务器启动在端口: 8080",
       R"({"time":"2023-11-14T22:13:20.123+00:00","level":"info","msg":"服务器启动在端口: 8080"})"
       "\n"},
      {"UTC-8", 5, Level::kWarn, "ended\n",  // the line break is not part of the message
       R"({"time":"1970-01-01T08:00:00.005+08:00","level":"warn","msg":"ended"})"
       "\n"},
      {"UTC+5:30", 0, Level::kError, "a \"q\" \\ \t\x01\x7f",
       R"({"time":"1969-12-31T18:30:00.000-05:30","level":"error","msg":"a \"q\" \\ \t\u0001\u007f"})"
       "\n"},
      {"UTC0", 0, Level::kDebug, "bad \xff utf-8 \xe4\xb8",
       R"({"time":"1970-01-01T00:00:00.000+00:00","level":"debug","msg":"bad \ufffd utf-8 \ufffd\ufffd"})"
       "\n"},
  };
  for (const Case& c : cases) {
    TimeZone tz(c.Tz);
    EXPECT_EQ(FormatJsonLine(c.Millis, c.At, c.Line), c.Want);
  }
}

TEST(LogTest, LevelsAndFormOfPrint) {
  testing::internal::CaptureStderr();
  Configure(Format::kJson, Level::kWarn);
  Print(Level::kInfo, "not written");
  // Uses the default level kInfo, which is below kWarn, so it returns before reaching the table or
  // the queue.
  PrintlnLimited("not written either");
  Print(Level::kWarn, "written");
  PrintlnLimited("limited", Level::kError);
  ASSERT_TRUE(Flush());
  // Built while the JSON form is still set, since DroppedLine reads the form when called.
  const std::string json = DroppedLine(0, 2);
  // Restored ahead of the ASSERT_EQ below, which leaves the test on failure and would otherwise
  // leave JSON set for later tests.
  Configure(Format::kText, Level::kDebug);
  std::string got = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.find("not written"), std::string::npos) << got;
  // One break each for "written" and "limited"; the two kInfo lines must add none.
  ASSERT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << got;
  EXPECT_TRUE(got.starts_with(R"({"time":")")) << got;
  EXPECT_NE(got.find(R"(","level":"warn","msg":"written"})"
                     "\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"(","level":"error","msg":"limited"})"), std::string::npos) << got;
  EXPECT_NE(json.find(R"("level":"warn","msg":"[log] 2 log lines dropped"})"), std::string::npos)
      << json;
}

}  // namespace
}  // namespace veltra::platform::log
