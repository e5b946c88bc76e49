// The engine's two default middleware.
#ifndef VELTRA_PLATFORM_HTTP_MIDDLEWARE_H_
#define VELTRA_PLATFORM_HTTP_MIDDLEWARE_H_

#include <unistd.h>

#include <functional>
#include <string>

#include "veltra/platform/http/router.h"
#include "veltra/platform/log/log.h"

namespace veltra::platform::http {

// Runs the rest of the chain, then writes one line for the request to `fd`
// (standard output by default):
//
//   [http] 2006/01/02 15:04:05 | 200 |    12.3µs | 127.0.0.1 | GET "/check"
//
// local time, status, latency (right-aligned in 10 bytes), client address,
// method and path. Never the
// query, header values or the body: tokens travel in all three. Each line is
// formatted in a buffer of the calling thread and handed to the log's
// writer thread (platform/log), so a stalled reader of `fd` never holds up
// a request: lines it cannot take in time are dropped and counted. On the
// engine's I/O threads the lines of one round of ready work are gathered
// and handed over together (see SetLogBatching). For a request deferred
// during the chain (Context::Defer) the line is written when its answer is
// sent, with the final status and the latency up to then.
Handler Logger(int fd = STDOUT_FILENO);

// How a Logger writes its lines.
struct LogOptions {
  int Fd = STDOUT_FILENO;
  // kText: the line above. kJson: one object per line,
  //   {"time":"2006-01-02T15:04:05.000+07:00","level":"info","status":200,
  //    "method":"GET","path":"/check","latency_us":12,"remote":"127.0.0.1"}
  // (the time as log::AppendRfc3339 writes it, the latency in whole
  // microseconds), with nothing more: never the query, a header value or
  // the body.
  log::Format Form = log::Format::kText;
  // In the text form: the latency always in whole microseconds ("12µs",
  // "4560µs", right-aligned in 10 bytes) instead of the unit that fits.
  bool Microseconds = false;
  // Appends the client address to write for the request; ClientIP when
  // empty. Called on the thread that writes the line.
  std::function<void(const Context&, std::string& out)> Remote = {};
};

// A logger with `options`; Logger(fd) is Logger(LogOptions{.Fd = fd}).
Handler Logger(LogOptions options);

// While batching is on for the calling thread, Logger lines of that thread
// wait in its buffer, up to PIPE_BUF bytes (so that one write never splits
// a line on a pipe), until FlushLogs hands them to the log's writer. The
// engine's I/O threads turn it on and flush whenever they run out of ready
// work. Turning it off flushes.
void SetLogBatching(bool on);
void FlushLogs();

// Runs the rest of the chain and catches every exception it throws: writes
// a short report (the exception's text, method and path) to standard error,
// answers 500 with an empty body unless an answer was already written, and
// stops the chain. Serving goes on. It catches what the handlers throw on the
// thread that runs it, so not what a Completion's holder runs on another
// thread (that code catches its own). An exception after the request was
// deferred is reported, and the answer stays the holder's to give.
Handler Recovery();

}  // namespace veltra::platform::http

#endif  // VELTRA_PLATFORM_HTTP_MIDDLEWARE_H_
