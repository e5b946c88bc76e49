/*
 * Turns a message and its level into one finished line, dated text or a JSON object, and hands it
 * to the process's queue, whose writer thread does the writing. Print filters by level, formats
 * into a buffer and calls Write; Println and PrintlnLimited go through Print. Fatal takes another
 * path: it flushes the queue, writes from the calling thread and exits. The form and least level
 * are process-wide atomics read as a line is made, so a change leaves lines already queued as they
 * are. The queue's writer calls back into WriteAll and DroppedLine.
 */
#include "veltra/platform/log/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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
  // The empty check must come first, since back() on an empty view is undefined.
  if (line.empty() || line.back() != '\n') out.push_back('\n');
}

std::atomic<Format> format{Format::kText};
std::atomic<Level> least{Level::kDebug};

int64_t NowMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void AppendJsonLine(std::string& out, int64_t unixMillis, Level level, std::string_view line) {
  // Takes off one line break only; any other is escaped by AppendJsonString, so an object always
  // stays on one line.
  if (line.ends_with('\n')) line.remove_suffix(1);
  out.append("{\"time\":\"");
  AppendRfc3339(out, unixMillis);
  out.append("\",\"level\":\"");
  out.append(LevelName(level));
  out.append("\",\"msg\":");
  AppendJsonString(out, line);
  out.append("}\n");
}

// The line Print writes for `line` at `level` now, in the current form.
void AppendFormatted(std::string& out, Level level, std::string_view line) {
  const int64_t now = NowMillis();
  if (format.load(std::memory_order_relaxed) == Format::kJson) {
    AppendJsonLine(out, now, level, line);
  } else {
    AppendLine(out, now / 1000, line);
  }
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, min = 0x80, cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, min = 0x800, cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as invalid, which also keeps the loop inside
  // `s`.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates: C0 80 decodes to 0, below the
  // 0x80 minimum for two bytes, and ED A0 80 decodes to 0xD800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

void Configure(Format f, Level l) {
  format.store(f, std::memory_order_relaxed);
  least.store(l, std::memory_order_relaxed);
}

// Relies on the enumerators of Level being declared from least to most severe.
bool Enabled(Level level) { return level >= least.load(std::memory_order_relaxed); }

Format CurrentFormat() { return format.load(std::memory_order_relaxed); }

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "info";
}

void AppendRfc3339(std::string& out, int64_t unixMillis) {
  int64_t secs = unixMillis / 1000;
  int64_t ms = unixMillis % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives secs 0 and ms -1,
  // which become -1 and 999.
  if (ms < 0) ms += 1000, secs -= 1;
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[40];
  const long off = tm.tm_gmtoff / 60;
  // The sign is printed apart from the digits, so that an offset of -330 minutes comes out as
  // -05:30 and not with a sign on both parts.
  const long offAbs = off < 0 ? -off : off;
  const int n =
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<int>(ms), off < 0 ? '-' : '+', offAbs / 60, offAbs % 60);
  // snprintf returns the length it wanted, not what it stored, hence the cap at the buffer's 39
  // usable characters.
  if (n > 0) out.append(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    const auto ch = static_cast<unsigned char>(s[0]);
    if (ch >= 0x80) {
      const size_t n = Utf8Length(s);
      if (n == 0) {
        out.append("\\ufffd");
        // Skips a single byte, so the next one is judged afresh: a truncated E4 B8 yields two
        // replacements.
        s.remove_prefix(1);
      } else {
        out.append(s.substr(0, n));
        s.remove_prefix(n);
      }
      continue;
    }
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(ch));
    } else if (ch == '\n') {
      out.append("\\n");
    } else if (ch == '\t') {
      out.append("\\t");
    } else if (ch == '\r') {
      out.append("\\r");
    } else if (ch < 0x20 || ch == 0x7f) {
      out.append("\\u00");
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    } else {
      out.push_back(static_cast<char>(ch));
    }
    s.remove_prefix(1);
  }
  out.push_back('"');
}

std::string FormatJsonLine(int64_t unixMillis, Level level, std::string_view line) {
  std::string out;
  AppendJsonLine(out, unixMillis, level, line);
  return out;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    // A short write leaves the rest in `s` for the next round.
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

// Only builds the text. The queue's writer passes it straight to WriteAll, so a notice takes no
// room in the queue and cannot be dropped by it.
std::string DroppedLine(int64_t unixSeconds, uint64_t count) {
  const std::string text = "[log] " + std::to_string(count) + " log lines dropped";
  if (CurrentFormat() == Format::kJson)
    return FormatJsonLine(unixSeconds * 1000, Level::kWarn, text);
  return FormatLine(unixSeconds, text);
}

void Print(Level level, std::string_view line) {
  if (!Enabled(level)) return;
  // Keeps its capacity between calls, sparing an allocation per line. Reuse is fine because Push
  // copies the text before it returns.
  thread_local std::string buffer;
  buffer.clear();
  AppendFormatted(buffer, level, line);
  Write(STDERR_FILENO, buffer);
}

void Println(std::string_view line) { Print(Level::kInfo, line); }

void PrintlnLimited(std::string_view line, Level level) {
  // Checked before the table, so a line below the least level does not take a slot from one that
  // is written.
  if (!Enabled(level)) return;
  // A small table of the lines written in the current second, by hash; a
  // line whose slot another line took is simply written again.
  struct Slot {
    uint64_t Hash = 0;
    // No current time matches -1, so an unused slot does not suppress a line whose hash happens to
    // be 0.
    int64_t Second = -1;
  };
  static std::mutex mu;
  static std::array<Slot, 64> slots;
  const uint64_t hash = std::hash<std::string_view>{}(line);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  {
    std::lock_guard lock(mu);
    Slot& slot = slots[hash % slots.size()];
    // Compares whole clock seconds, not elapsed time: a line written at 10.9 s is written again at
    // 11.0 s.
    if (slot.Hash == hash && slot.Second == now) return;
    slot = Slot{hash, now};
  }
  Print(level, line);
}

void Fatal(std::string_view line) {
  // _exit does not flush stdio buffers, so anything the process printed through them has to go out
  // here.
  std::fflush(stdout);
  std::fflush(stderr);
  // What was queued first (the start-up lines) comes first; a writer stuck
  // on a stalled reader does not keep the process from ending.
  (void)Flush(kFatalFlushTimeout);
  std::string buffer;
  AppendFormatted(buffer, Level::kError, line);
  // Goes around the queue, so a full queue cannot drop the last message and no writer thread is
  // needed to deliver it.
  WriteAll(STDERR_FILENO, buffer);
  ::_exit(1);
}

}  // namespace veltra::platform::log
