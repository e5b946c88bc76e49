/*
 * Builds a route handler that shares ownership of the registry and asks it for its text at every
 * request.
 */
#include "veltra/platform/http/metrics_handler.h"

#include <string>
#include <utility>

#include "veltra/platform/http/context.h"

namespace veltra::platform::http {

Handler MetricsHandler(std::shared_ptr<const metrics::Registry> registry) {
  return [registry = std::move(registry)](Context& c) {
    c.Data(200, metrics::kContentType, registry->Text());
  };
}

}  // namespace veltra::platform::http
