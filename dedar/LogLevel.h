#pragma once
// The level of a debug log: about one line per ring and task, or with DEDAR_TRACE=1 in
// the environment also one per exchange (frames, reads, writes), which fills the log of
// a large site within one load.
#include <spdlog/common.h>

namespace dedar {

spdlog::level::level_enum debugLogLevel();

}  // namespace dedar
