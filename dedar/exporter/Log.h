#pragma once
// The exporter's own log (state changes, start and stop), apart from the library's
// records, which stay quiet unless asked for: a failing unit must not log on every scrape.
#include <spdlog/logger.h>

#include <memory>

namespace dedar::exporter {

// Records to standard error, one per line; made on first use.
std::shared_ptr<spdlog::logger> exporterLog();

}  // namespace dedar::exporter
