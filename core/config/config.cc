/*
 * Makes a separate default configuration record on each call.
 */
#include "veltra/core/config/config.h"

namespace veltra::core::config {

std::shared_ptr<Config> DefaultConfig() { return std::make_shared<Config>(); }

}  // namespace veltra::core::config
