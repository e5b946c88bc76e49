// web-redis's access log and the destination of its log lines.
#ifndef VELTRA_EXAMPLES_WEB_WEB_REDIS_ACCESS_LOG_H_
#define VELTRA_EXAMPLES_WEB_WEB_REDIS_ACCESS_LOG_H_

#include <string>

#include "veltra/base/error.h"
#include "veltra/examples/web/web-redis/flags.h"
#include "veltra/platform/http/engine.h"

namespace veltra::examples::web {

// The log's form and least level from `flags`, for the whole process.
void ConfigureLog(const Flags& flags);

// The engine's request logger for `flags`: one line per request on standard
// output, in the --log-format form, the text form's latency in microseconds
// always; the client address is the peer's, or for a peer among
// --trusted-proxy the one its X-Forwarded-For names (ClientAddress).
platform::http::Handler AccessLogger(const Flags& flags);

// Makes `path` (opened for appending, created with mode 0640 when absent)
// the process's standard output and standard error, so that every log line
// goes there; on SIGHUP the service calls it again, which starts a new file
// once the old one was moved away. Fails with the reason, leaving the
// outputs as they were.
base::Status OpenLogFile(const std::string& path);

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_WEB_REDIS_ACCESS_LOG_H_
