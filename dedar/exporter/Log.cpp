/*
 * Keeps one logger for the process in a function-local static, which C++ initialises once even
 * when several threads make the first call together.
 */
#include "dedar/exporter/Log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace dedar::exporter {

std::shared_ptr<spdlog::logger> exporterLog() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto made = std::make_shared<spdlog::logger>("dedar-exporter", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    made->set_pattern("%l: %v");
    made->set_level(spdlog::level::info);
    return made;
  }();
  return logger;
}

}  // namespace dedar::exporter
