/*
 * Times and logs requests, and turns handler exceptions into answers. Both middleware wrap
 * Context::Next: the logger formats a line from the finished context and passes it to Emit, which
 * hands it to the log or gathers it in a per-thread buffer until FlushLogs. Recovery catches
 * around the same call. Both compare IsDeferred before and after, because a request deferred in
 * between gets its line from WriteDeferred and its answer from the Completion's holder.
 */
#include "veltra/platform/http/middleware.h"

#include <limits.h>
#include <time.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "veltra/base/decimal.h"
#include "veltra/platform/http/context.h"
#include "veltra/platform/http/internal/request_log.h"
#include "veltra/platform/log/log.h"

namespace veltra::platform::http {
namespace {

using base::AppendDecimal;
using log::WriteAll;

// `width` characters, right-aligned (text shorter than that is padded).
void AppendPadded(std::string& out, std::string_view text, size_t width) {
  // Without the test, the unsigned subtraction would wrap for longer text and ask for a huge
  // padding.
  if (text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
}

// "850ns", "12.3µs", "4.56ms", "1.23s".
void AppendLatency(std::string& out, int64_t nanos) {
  std::string text;
  auto fixed = [&](int64_t whole, int64_t frac, int digits, std::string_view unit) {
    AppendDecimal(text, whole);
    text.push_back('.');
    // Keeps the leading zero: 1'050'000 ns gives whole 1 and frac 5, written "1.05ms".
    if (digits == 2) text.push_back(static_cast<char>('0' + frac / 10));
    text.push_back(static_cast<char>('0' + frac % 10));
    text.append(unit);
  };
  if (nanos < 1'000) {
    AppendDecimal(text, nanos);
    text.append("ns");
  } else if (nanos < 1'000'000) {
    // Digits are cut, not rounded: 12'345 ns gives 12 and 345 / 100 = 3, so "12.3µs".
    fixed(nanos / 1'000, nanos % 1'000 / 100, 1, "µs");
  } else if (nanos < 1'000'000'000) {
    fixed(nanos / 1'000'000, nanos % 1'000'000 / 10'000, 2, "ms");
  } else {
    fixed(nanos / 1'000'000'000, nanos % 1'000'000'000 / 10'000'000, 2, "s");
  }
  // The width counts bytes and µ takes two in UTF-8, so "12.3µs" is 7 bytes and gets three spaces.
  AppendPadded(out, text, 10);
}

struct Pending {
  std::string Lines;
  int Fd = -1;
  bool Batching = false;
};
thread_local Pending pending;

void Emit(int fd, std::string_view line) {
  if (!pending.Batching) {
    log::Write(fd, line);
    return;
  }
  // The buffer holds lines of one descriptor and at most PIPE_BUF bytes; a line that breaks either
  // rule sends the gathered ones out first.
  if (!pending.Lines.empty() &&
      (fd != pending.Fd || pending.Lines.size() + line.size() > PIPE_BUF)) {
    FlushLogs();
  }
  // A line too long for the buffer goes out alone. The flush above has emptied the buffer by now,
  // so order is kept.
  if (line.size() > PIPE_BUF) {
    log::Write(fd, line);
    return;
  }
  pending.Fd = fd;
  pending.Lines.append(line);
}

// The text form's latency in whole microseconds, right-aligned in 10 bytes.
void AppendMicros(std::string& out, int64_t nanos) {
  std::string text;
  AppendDecimal(text, nanos / 1'000);
  text.append("µs");
  AppendPadded(out, text, 10);
}

void AppendRemote(std::string& line, const Context& c, const LogOptions& options) {
  if (options.Remote) {
    options.Remote(c, line);
  } else {
    line.append(c.ClientIP());
  }
}

void WriteJsonLine(const Context& c, int64_t latencyNanos, const LogOptions& options) {
  thread_local std::string line;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  line.clear();
  line.append("{\"time\":\"");
  log::AppendRfc3339(line, static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000);
  line.append("\",\"level\":\"info\",\"status\":");
  AppendDecimal(line, c.StatusCode());
  line.append(",\"method\":");
  log::AppendJsonString(line, c.Method());
  line.append(",\"path\":");
  log::AppendJsonString(line, c.Path());
  line.append(",\"latency_us\":");
  AppendDecimal(line, latencyNanos / 1'000);
  line.append(",\"remote\":");
  // The address is collected apart from the line because it still has to be escaped as a JSON
  // string.
  thread_local std::string remote;
  remote.clear();
  AppendRemote(remote, c, options);
  log::AppendJsonString(line, remote);
  line.append("}\n");
  Emit(options.Fd, line);
}

void WriteLine(const Context& c, int64_t latencyNanos, const LogOptions& options) {
  if (options.Form == log::Format::kJson) return WriteJsonLine(c, latencyNanos, options);
  struct Stamp {
    time_t Second = -1;
    std::string Text;
  };
  // The formatted time is kept per thread and rebuilt only when the second changes.
  thread_local Stamp stamp;
  thread_local std::string line;
  time_t now = ::time(nullptr);
  if (now != stamp.Second) {
    stamp.Text.clear();
    log::AppendTimePrefix(stamp.Text, now);
    stamp.Second = now;
  }
  line.clear();
  line.append("[http] ");
  line.append(stamp.Text);
  line.append("| ");
  AppendDecimal(line, c.StatusCode());
  line.append(" | ");
  if (options.Microseconds) {
    AppendMicros(line, latencyNanos);
  } else {
    AppendLatency(line, latencyNanos);
  }
  line.append(" | ");
  AppendRemote(line, c, options);
  line.append(" | ");
  line.append(c.Method());
  line.append(" \"");
  line.append(c.Path());
  line.append("\"\n");
  Emit(options.Fd, line);
}

// `deferred`: the request was deferred before the exception; its answer is
// the Completion's holder's to give.
void Report(Context& c, std::string_view what, bool deferred) {
  std::string line = "[recovery] ";
  line.append(what);
  line.append(" (").append(c.Method()).append(" ").append(c.Path()).append(")");
  log::Println(line);
  if (deferred) return;
  // An answer already written can't become a 500, so only the chain is stopped.
  if (c.Written()) {
    c.Abort();
  } else {
    c.AbortWithStatus(500);
  }
}

}  // namespace

void SetLogBatching(bool on) {
  // Flushed before the switch, since an unbatched Emit bypasses the buffer and would overtake
  // lines left in it.
  if (!on) FlushLogs();
  pending.Batching = on;
}

void FlushLogs() {
  if (pending.Lines.empty()) return;
  log::Write(pending.Fd, pending.Lines);
  pending.Lines.clear();
}

void internal::RequestLog::WriteDeferred(const Context& c) {
  const ServedContext& served = ServedContext::Of(c);
  if (served.LogFd() < 0 || served.NotedLogOptions() == nullptr) return;
  const auto latency = std::chrono::steady_clock::now() - served.LogStart();
  WriteLine(c, std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count(),
            *served.NotedLogOptions());
}

Handler Logger(int fd) { return Logger(LogOptions{.Fd = fd}); }

Handler Logger(LogOptions options) {
  // Copies of the handler share one options object, so the pointer noted by RequestLog::Begin
  // stays valid while any copy lives.
  auto shared = std::make_shared<const LogOptions>(std::move(options));
  return [shared](Context& c) {
    const LogOptions& options = *shared;
    const auto start = std::chrono::steady_clock::now();
    const bool deferred = c.IsDeferred();
    internal::RequestLog::Begin(c, &options, start);
    // An exception that leaves Next skips the line below; a Recovery further down the chain
    // catches it first, and the line is written.
    c.Next();
    // Deferred during Next: the line is written when the answer is sent.
    if (c.IsDeferred() != deferred) return;
    const auto latency = std::chrono::steady_clock::now() - start;
    WriteLine(c, std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count(), options);
  };
}

Handler Recovery() {
  return [](Context& c) {
    const bool deferred = c.IsDeferred();
    try {
      c.Next();
    } catch (const std::exception& e) {
      Report(c, std::string("exception: ") + e.what(), c.IsDeferred() != deferred);
    } catch (...) {
      Report(c, "unknown exception", c.IsDeferred() != deferred);
    }
  };
}

}  // namespace veltra::platform::http
