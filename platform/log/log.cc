#include "veltra/platform/log/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <mutex>

#include "veltra/platform/log/internal/queue.h"

namespace veltra::platform::log {
namespace {

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendLine(std::string& out, int64_t unixSeconds, std::string_view line) {
  AppendTimePrefix(out, unixSeconds);
  out.append(line);
  if (line.empty() || line.back() != '\n') out.push_back('\n');
}

}  // namespace

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendTimePrefix(std::string& out, int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  // Four digits for the years people live in; wider years are written whole.
  if (year >= 0 && year <= 9999) {
    AppendTwoDigits(out, year / 100);
    AppendTwoDigits(out, year % 100);
  } else {
    out.append(std::to_string(year));
  }
  out.push_back('/');
  AppendTwoDigits(out, tm.tm_mon + 1);
  out.push_back('/');
  AppendTwoDigits(out, tm.tm_mday);
  out.push_back(' ');
  AppendTwoDigits(out, tm.tm_hour);
  out.push_back(':');
  AppendTwoDigits(out, tm.tm_min);
  out.push_back(':');
  AppendTwoDigits(out, tm.tm_sec);
  out.push_back(' ');
}

std::string FormatLine(int64_t unixSeconds, std::string_view line) {
  std::string out;
  AppendLine(out, unixSeconds, line);
  return out;
}

void Write(int fd, std::string_view lines) { internal::Queue::Get().Push(fd, lines); }

bool Flush(std::chrono::milliseconds timeout) { return internal::Queue::Get().Flush(timeout); }

uint64_t DroppedLines() { return internal::Queue::Get().Dropped(); }

std::string DroppedLine(int64_t unixSeconds, uint64_t count) {
  return FormatLine(unixSeconds, "[log] " + std::to_string(count) + " log lines dropped");
}

void Println(std::string_view line) {
  thread_local std::string buffer;
  buffer.clear();
  AppendLine(buffer, static_cast<int64_t>(::time(nullptr)), line);
  Write(STDERR_FILENO, buffer);
}

void PrintlnLimited(std::string_view line) {
  // A small table of the lines written in the current second, by hash; a
  // line whose slot another line took is simply written again.
  struct Slot {
    uint64_t Hash = 0;
    int64_t Second = -1;
  };
  static std::mutex mu;
  static std::array<Slot, 64> slots;
  const uint64_t hash = std::hash<std::string_view>{}(line);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  {
    std::lock_guard lock(mu);
    Slot& slot = slots[hash % slots.size()];
    if (slot.Hash == hash && slot.Second == now) return;
    slot = Slot{hash, now};
  }
  Println(line);
}

void Fatal(std::string_view line) {
  std::fflush(stdout);
  std::fflush(stderr);
  // What was queued first (the start-up lines) comes first; a writer stuck
  // on a stalled reader does not keep the process from ending.
  (void)Flush(kFatalFlushTimeout);
  std::string buffer;
  AppendLine(buffer, static_cast<int64_t>(::time(nullptr)), line);
  WriteAll(STDERR_FILENO, buffer);
  ::_exit(1);
}

}  // namespace veltra::platform::log
