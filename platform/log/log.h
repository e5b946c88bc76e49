// The service's console logger: lines on standard error, each prefixed with
// the local date and time ("2006/01/02 15:04:05 ").
//
// Every line is written with a single write(2) call, so lines of several
// threads never interleave (up to PIPE_BUF bytes on a pipe).
#ifndef VELTRA_PLATFORM_LOG_LOG_H_
#define VELTRA_PLATFORM_LOG_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace veltra::platform::log {

// Writes `line` to standard error after the local date and time and one
// space, and ends it with a line break unless it already ends with one.
void Println(std::string_view line);

// Writes `line` as Println does, then ends the process at once with exit
// status 1: standard streams are flushed, but no destructor and no atexit
// handler runs.
[[noreturn]] void Fatal(std::string_view line);

// Writes all of `s` to `fd`, retrying after interruptions and short writes;
// gives up silently on any other failure (there is nowhere left to report
// it).
void WriteAll(int fd, std::string_view s);

// Appends "YYYY/MM/DD HH:MM:SS " for `unix_seconds` in local time to `out`.
void AppendTimePrefix(std::string& out, int64_t unix_seconds);

// The full line Println writes for `line` at `unix_seconds`.
std::string FormatLine(int64_t unix_seconds, std::string_view line);

}  // namespace veltra::platform::log

#endif  // VELTRA_PLATFORM_LOG_LOG_H_
