#include "dedar/LogLevel.h"

#include <cstdlib>
#include <cstring>

namespace dedar {

spdlog::level::level_enum debugLogLevel() {
  const char* trace = std::getenv("DEDAR_TRACE");
  return trace && *trace && std::strcmp(trace, "0") != 0 ? spdlog::level::trace : spdlog::level::debug;
}

}  // namespace dedar
