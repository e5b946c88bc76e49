// The service's console logger: lines on standard error, each prefixed with
// the local date and time ("2006/01/02 15:04:05 ").
//
// Output is asynchronous: Println, PrintlnLimited and Write hand their text
// to one writer thread through a bounded queue (at most kQueueBytes of text
// waiting) and return; no caller ever waits for a write(2), so a reader that
// stalls (a pipe nobody drains) stalls only the writer. When the queue is
// full, the text handed over is dropped and its lines are counted. The
// writer lets lines gather for up to 2 ms once the first is queued (less
// when many wait, or Flush is called), so that a busy process wakes it a
// few hundred times a second, not once a line. Once the
// writer has caught up (the queue is empty again), it writes, to each
// destination that lost lines, one line
//
//   2006/01/02 15:04:05 [log] 1234 log lines dropped
//
// The writer writes the text of one hand-over with one write(2) when it is
// at most PIPE_BUF bytes, so whole lines never interleave with other writers
// of the same pipe. Fatal waits (boundedly) for what was queued before it.
//
// Each line has a level; lines below the process's least level (Configure;
// kDebug at first, so every line) are dropped uncounted. In the JSON form
// (Configure) each line is one object instead,
//
//   {"time":"2006-01-02T15:04:05.000+07:00","level":"info","msg":"…"}
//
// with the local time in RFC 3339 form (milliseconds and the zone's
// offset), the drop notice included ("msg":"[log] 1234 log lines
// dropped").
#ifndef VELTRA_PLATFORM_LOG_LOG_H_
#define VELTRA_PLATFORM_LOG_LOG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltra::platform::log {

// The most bytes of text waiting for the writer at once.
inline constexpr size_t kQueueBytes = 1 << 20;

// How long Fatal waits for the queued lines before it writes its own.
inline constexpr std::chrono::milliseconds kFatalFlushTimeout{2000};

enum class Level { kDebug, kInfo, kWarn, kError };
enum class Format { kText, kJson };

// The form of the lines and the least level written, for the whole process;
// call it before other threads log.
void Configure(Format format, Level least);

// The name of `level` in the JSON form: "debug", "info", "warn", "error".
std::string_view LevelName(Level level);

// Queues `line` at `level` for standard error: in the text form after the
// local date and time and one space, and ended with a line break unless it
// already ends with one (a line break at its end is not part of the JSON
// form's "msg").
void Print(Level level, std::string_view line);

// Print at kInfo.
void Println(std::string_view line);

// Print, but at most once per second for each distinct `line` (lines seen
// again within the same second are dropped without being counted): for
// reports that an outage may repeat at every request.
void PrintlnLimited(std::string_view line, Level level = Level::kInfo);

// Writes `line` as Print does at kError, whatever the least level, once
// everything queued before it is written (waiting at most kFatalFlushTimeout
// for that), then ends the process at once with exit status 1: no destructor
// and no atexit handler runs.
[[noreturn]] void Fatal(std::string_view line);

// Queues `lines` (whole lines, each ending with a line break) for `fd`.
// Never blocks; dropped and counted when the queue is full.
void Write(int fd, std::string_view lines);

// Waits until everything queued before the call has been written, for at
// most `timeout`; false when the time ran out first.
bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The lines dropped since the process started.
uint64_t DroppedLines();

// Writes all of `s` to `fd` at once in the calling thread, retrying after
// interruptions and short writes; gives up silently on any other failure
// (there is nowhere left to report it). Blocks while `fd` cannot take it.
void WriteAll(int fd, std::string_view s);

// Appends "YYYY/MM/DD HH:MM:SS " for `unixSeconds` in local time to `out`.
void AppendTimePrefix(std::string& out, int64_t unixSeconds);

// Appends `unixMillis` as local time in RFC 3339 form with milliseconds and
// the zone's offset ("2006-01-02T15:04:05.000+07:00") to `out`.
void AppendRfc3339(std::string& out, int64_t unixMillis);

// Appends `s` as a JSON string (quotes included) to `out`: '"', '\\' and the
// control characters escaped; bytes that are not valid UTF-8 become "\\ufffd".
void AppendJsonString(std::string& out, std::string_view s);

// The line Print writes in the JSON form for `line` at `level` and
// `unixMillis`.
std::string FormatJsonLine(int64_t unixMillis, Level level, std::string_view line);

// Whether lines at `level` are written now (Configure).
bool Enabled(Level level);

// The form of the lines now (Configure).
Format CurrentFormat();

// The full line Println writes for `line` at `unixSeconds`.
std::string FormatLine(int64_t unixSeconds, std::string_view line);

// The line written after `count` lines were dropped, at `unixSeconds`.
std::string DroppedLine(int64_t unixSeconds, uint64_t count);

}  // namespace veltra::platform::log

#endif  // VELTRA_PLATFORM_LOG_LOG_H_
