/*
 * Turns the flags into the process log's format and least level and into the access log
 * middleware, and points standard output and standard error at a log file; the first two read the
 * same Format flag, so both kinds of line share one form.
 */
#include "veltra/examples/web/web-redis/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "veltra/examples/web/common/cidr.h"
#include "veltra/platform/http/context.h"
#include "veltra/platform/http/middleware.h"
#include "veltra/platform/log/log.h"

namespace veltra::examples::web {

void ConfigureLog(const Flags& flags) {
  namespace log = platform::log;
  // Stays in force for a Level outside the four cases.
  log::Level least = log::Level::kInfo;
  switch (flags.Level) {
    case LogLevel::kDebug:
      least = log::Level::kDebug;
      break;
    case LogLevel::kInfo:
      least = log::Level::kInfo;
      break;
    case LogLevel::kWarn:
      least = log::Level::kWarn;
      break;
    case LogLevel::kError:
      least = log::Level::kError;
      break;
  }
  log::Configure(flags.Format == LogFormat::kJson ? log::Format::kJson : log::Format::kText, least);
}

platform::http::Handler AccessLogger(const Flags& flags) {
  platform::http::LogOptions options;
  options.Form = flags.Format == LogFormat::kJson ? platform::log::Format::kJson
                                                  : platform::log::Format::kText;
  options.Microseconds = true;
  // With no trusted proxies Remote stays unset and X-Forwarded-For is not read here. The list is
  // captured by value, so the handler keeps no reference to flags.
  if (!flags.TrustedProxies.empty()) {
    options.Remote = [trusted = flags.TrustedProxies](const platform::http::Context& c,
                                                      std::string& out) {
      const std::string peer = c.ClientIP();
      out.append(ClientAddress(peer, c.Header("X-Forwarded-For"), trusted));
    };
  }
  return platform::http::Logger(std::move(options));
}

base::Status OpenLogFile(const std::string& path) {
  // O_APPEND puts each write at the file's current end, even after a truncation; 0640, less the
  // umask, applies only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return base::Fail("cannot open log file " + path + ": " + std::strerror(errno));
  // dup2 swaps each output at once: a line the log's writer is writing
  // goes whole to the old file or to the new one.
  const bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) return base::Fail("cannot use log file " + path + ": " + std::strerror(err));
  return base::Ok();
}

}  // namespace veltra::examples::web
