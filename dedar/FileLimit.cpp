#include "dedar/FileLimit.h"

#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace dedar {

namespace {

// Descriptors kept for the log, the standard streams, files and the window's own.
constexpr uint64_t kReservedFiles = 64;
// A ring's scan and its identification may each hold a connection at once.
constexpr uint64_t kFilesPerWorker = 2;

uint64_t softFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return limit.rlim_cur;
}

}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
    spdlog::info("Open file limit raised from {} to {}", before, limit.rlim_max);
  } else {
    spdlog::warn("Could not raise the open file limit from {} to {}", before, limit.rlim_max);
  }
}

int64_t workersForFileLimit(int64_t wanted, uint64_t softLimit) {
  wanted = std::max<int64_t>(1, wanted);
  if (softLimit == UINT64_MAX) return wanted;
  const uint64_t room = softLimit > kReservedFiles ? (softLimit - kReservedFiles) / kFilesPerWorker : 0;
  return std::clamp<int64_t>(static_cast<int64_t>(std::min<uint64_t>(room, INT64_MAX)), 1, wanted);
}

int64_t maxWorkers(const ConfigProvider* dedar) {
  const int64_t wanted = std::max<int64_t>(1, dedar ? dedar->getInt("max_threads") : 52);
  const uint64_t softLimit = softFileLimit();
  const int64_t allowed = workersForFileLimit(wanted, softLimit);
  static std::atomic<int64_t> lastWarned{0};
  if (allowed < wanted && lastWarned.exchange(allowed) != allowed)
    spdlog::warn("max_threads {} lowered to {}: the open file limit of {} allows no more (raise it with ulimit -n)",
                 wanted, allowed, softLimit);
  return allowed;
}

int64_t ringsForFileLimit(size_t rings) {
  const auto wanted = static_cast<int64_t>(std::min<size_t>(std::max<size_t>(rings, 1), INT64_MAX));
  const uint64_t softLimit = softFileLimit();
  const int64_t allowed = workersForFileLimit(wanted, softLimit);
  static std::atomic<int64_t> lastWarned{0};
  if (allowed < wanted && lastWarned.exchange(allowed) != allowed)
    spdlog::warn("{} rings at once at most, not {}: the open file limit of {} allows no more (raise it with ulimit -n)",
                 allowed, wanted, softLimit);
  return allowed;
}

}  // namespace dedar
