/*
 * Serves requests through an Engine without a network and checks what the two middleware write and
 * answer. The logger tests point it at a pipe and read the lines back; the recovery tests capture
 * standard error. Both call log::Flush before reading, because lines go through the log's writer
 * and could otherwise still be on their way. Secrets planted in queries, headers, bodies and
 * answers must not turn up in the output.
 */
#include "veltra/platform/http/middleware.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "veltra/base/error.h"
#include "veltra/platform/http/engine.h"
#include "veltra/platform/log/log.h"

namespace veltra::platform::http {
namespace {

// The read end of a pipe, drained after the writes are done.
class Pipe {
 public:
  // Non-blocking, because the write end stays open in this object: reading an emptied pipe then
  // fails and ends Drain's loop, where a blocking read would hang.
  Pipe() { EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int WriteFd() const { return fds_[1]; }
  // What was written, once the log's writer has written everything handed
  // to it so far.
  std::string Drain() {
    EXPECT_TRUE(log::Flush());
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

TEST(LoggerTest, OneLinePerRequestWithPathOnly) {
  Pipe pipe;
  auto engine = Engine::New();
  engine->Use(Logger(pipe.WriteFd()));
  // The answer carries a secret too, so the check below covers response bodies as well as
  // requests.
  engine->POST("/login", [](Context& c) { c.JSON(201, {{"token", "secret-token"}}); });
  Request req{.Method = "POST", .Target = "/login?token=query-secret"};
  req.Headers = {{"token", "header-secret"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  req.Body = "user_id=body-secret";
  req.RemoteIp = "192.0.2.9";
  engine->Serve(req);
  // Without a matching route the middleware still runs, so the 404 gets its line too.
  engine->Serve(Request{.Target = "/nowhere"});

  std::string out = pipe.Drain();
  size_t eol = out.find('\n');
  ASSERT_NE(eol, std::string::npos) << out;
  std::string first = out.substr(0, eol);
  // "[http] YYYY/MM/DD HH:MM:SS | 201 |   latency | 192.0.2.9 | POST "/login""
  EXPECT_TRUE(first.starts_with("[http] ")) << first;
  // The prefix "[http] " takes 7 characters, the date and time 19 and the space after them 1, so
  // the status column starts at 27.
  EXPECT_EQ(first.substr(27, 8), "| 201 | ") << first;
  EXPECT_TRUE(first.ends_with(" | 192.0.2.9 | POST \"/login\"")) << first;
  // The unit depends on how long the request took, but ns, µs, ms and s all end in "s".
  EXPECT_NE(first.find("s | "), std::string::npos) << first;  // a latency with its unit
  EXPECT_NE(out.find("| 404 |"), std::string::npos) << out;
  EXPECT_NE(out.find("GET \"/nowhere\"\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  // The "?" catches a logged query even if its value were altered.
  for (const char* secret : {"query-secret", "header-secret", "body-secret", "secret-token", "?"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

// The JSON form and the text form in microseconds, with a remote of the
// caller's choosing: still nothing of the query, the headers or the body.
TEST(LoggerTest, JsonAndMicrosecondForms) {
  struct Case {
    log::Format Form;
    bool Microseconds;
    bool OwnRemote;    // the address as the Remote hook writes it
    std::string Want;  // a part of the line
  };
  const Case cases[] = {
      {log::Format::kJson, false, false,
       R"(","level":"info","status":201,"method":"POST","path":"/lo%22gin","latency_us":)"},
      {log::Format::kJson, false, true,
       R"(,"remote":"via 192.0.2.9"})"
       "\n"},
      {log::Format::kText, true, false, "µs | 192.0.2.9 | POST \"/lo%22gin\"\n"},
      {log::Format::kText, true, true, "µs | via 192.0.2.9 | POST"},
  };
  for (const Case& c : cases) {
    // Fd is set further down, once this case's pipe exists.
    LogOptions options;
    options.Form = c.Form;
    options.Microseconds = c.Microseconds;
    if (c.OwnRemote) {
      options.Remote = [](const Context& ctx, std::string& out) {
        out.append("via ").append(ctx.ClientIP());
      };
    }
    Pipe pipe;
    options.Fd = pipe.WriteFd();
    auto engine = Engine::New();
    engine->Use(Logger(std::move(options)));
    // The route holds a literal quote and the request sends it as %22. The wanted lines contain
    // %22, so the path is logged as it was sent, not decoded.
    engine->POST("/lo\"gin", [](Context& ctx) { ctx.JSON(201, {{"token", "secret-token"}}); });
    Request req{.Method = "POST", .Target = "/lo%22gin?token=query-secret"};
    req.Headers = {{"token", "header-secret"},
                   {"Content-Type", "application/x-www-form-urlencoded"}};
    req.Body = "user_id=body-secret";
    req.RemoteIp = "192.0.2.9";
    engine->Serve(req);
    const std::string out = pipe.Drain();
    EXPECT_NE(out.find(c.Want), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    if (c.Form == log::Format::kJson) {
      EXPECT_TRUE(out.starts_with(R"({"time":")")) << out;
      EXPECT_TRUE(out.ends_with("}\n")) << out;
    } else {
      // Whole microseconds: no fraction, no other unit.
      const size_t unit = out.find("µs | ");
      ASSERT_NE(unit, std::string::npos) << out;
      // The byte before the unit must be the number's last digit.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(out[unit - 1]))) << out;
      // Searching back from the unit for a space finds the end of the padding, so the next
      // character is the first of the latency.
      EXPECT_NE(out[out.rfind(' ', unit) + 1], '.') << out;
      // The address, which has dots of its own, comes after the unit, and the date uses slashes,
      // so a dot before the unit could only be a fraction.
      EXPECT_EQ(out.substr(0, unit).find('.'), std::string::npos) << out;
    }
    for (const char* secret :
         {"query-secret", "header-secret", "body-secret", "secret-token", "?"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
  }
}

TEST(LoggerTest, BatchedLinesWaitForTheFlushAndNeverSplit) {
  Pipe pipe;
  auto engine = Engine::New();
  engine->Use(Logger(pipe.WriteFd()));
  engine->GET("/p", [](Context&) {});
  // Batching is a per-thread setting. It works here because Serve runs the middleware on the
  // calling thread, which is also the one that flushes.
  SetLogBatching(true);
  for (int i = 0; i < 3; ++i) engine->Serve(Request{.Target = "/p"});
  // Drain flushes the log's writer but not this thread's buffer, so an empty result shows the
  // lines are still held back.
  EXPECT_EQ(pipe.Drain(), "");
  FlushLogs();
  std::string three = pipe.Drain();
  EXPECT_EQ(std::count(three.begin(), three.end(), '\n'), 3) << three;

  // A long path fills the buffer: what was gathered goes out first, whole
  // lines only, and no write is larger than PIPE_BUF.
  const std::string longPath = "/" + std::string(3000, 'x');
  engine->GET(longPath, [](Context&) {});
  engine->Serve(Request{.Target = "/p"});
  engine->Serve(Request{.Target = longPath});
  // With a PIPE_BUF of 4096, the short line and the first long one, a little over 3000 bytes, fit
  // together. This one would take the buffer past 6000, so those two go out and it waits alone.
  engine->Serve(Request{.Target = longPath});
  std::string early = pipe.Drain();
  EXPECT_EQ(std::count(early.begin(), early.end(), '\n'), 2) << early.size();
  EXPECT_TRUE(early.ends_with(longPath + "\"\n"));
  // Also restores the thread's default, so that later tests on this thread aren't batched.
  SetLogBatching(false);  // flushes
  std::string rest = pipe.Drain();
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1);

  engine->Serve(Request{.Target = "/p"});  // unbatched again: written at once
  std::string now = pipe.Drain();
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1);
}

TEST(RecoveryTest, RecoveryAnswers500WithEmptyBodyAndServingGoesOn) {
  struct Case {
    const char* Name;
    Handler Run;
    int WantStatus;
    std::string WantBody;
  };
  // What decides the outcome is whether an answer was written, not whether a status was set:
  // Status(201) followed by a throw still ends as 500, while the finished JSON answer keeps its
  // 200 and body.
  const Case cases[] = {
      {"std::exception", [](Context&) { throw std::runtime_error("boom"); }, 500, ""},
      {"fault", [](Context&) { throw base::Fault("no manager installed"); }, 500, ""},
      {"non-exception", [](Context&) { throw 42; }, 500, ""},
      {"status set but nothing written",
       [](Context& c) {
         c.Status(201);
         throw std::runtime_error("x");
       },
       500, ""},
      {"answer already written",
       [](Context& c) {
         c.JSON(200, {{"message", "ok"}});
         throw std::runtime_error("late");
       },
       200, R"({"message":"ok"})"},
  };
  for (const Case& c : cases) {
    auto engine = Engine::New();
    engine->Use(Recovery());
    bool after = false;
    // Sits between the recovery and the handler, so its code after Next runs only if no exception
    // passes through.
    engine->Use([&](Context& ctx) {
      ctx.Next();
      after = true;
    });
    engine->GET("/boom", c.Run);
    engine->GET("/ok", [](Context& ctx) { ctx.Data(200, "text/plain", "fine"); });
    testing::internal::CaptureStderr();
    Response r = engine->Serve(Request{.Target = "/boom?token=secret"});
    // The report goes through the log's writer, so it must be written out before the capture ends.
    EXPECT_TRUE(log::Flush());
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.Status, c.WantStatus) << c.Name;
    EXPECT_EQ(r.Body, c.WantBody) << c.Name;
    EXPECT_FALSE(after) << c.Name;  // the exception unwound the handlers below the recovery
    EXPECT_NE(report.find("GET /boom"), std::string::npos) << report;
    EXPECT_EQ(report.find("secret"), std::string::npos) << report;
    // The same engine must still answer after the exception.
    EXPECT_EQ(engine->Serve(Request{.Target = "/ok"}).Body, "fine") << c.Name;
  }
}

TEST(RecoveryTest, RecoveryReportsTheExceptionText) {
  auto engine = Engine::New();
  engine->Use(Recovery());
  // The text can reach the report only through the std::exception branch; the catch-all would
  // write just "unknown exception".
  engine->GET("/boom", [](Context&) { throw base::Fault("no manager installed"); });
  testing::internal::CaptureStderr();
  engine->Serve(Request{.Target = "/boom"});
  EXPECT_TRUE(log::Flush());
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("no manager installed"), std::string::npos) << report;
}

}  // namespace
}  // namespace veltra::platform::http
