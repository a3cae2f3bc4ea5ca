#pragma once
// Runs a filtered firmware plan: one updater thread per interface (up to "max_threads"
// - 1), a progress line per planned update, and an abort of everything at once.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <variant>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "dedar/Clock.h"
#include "dedar/ConfigProvider.h"
#include "dedar/ProgressManager.h"
#include "dedar/firmware/FirmwarePlan.h"
#include "dedar/managers/ResetManager.h"

namespace dedar {

struct FirmwareProgressLine {
  int version = 0;
  std::string status;
  int percentage = 0;
  bool operator==(const FirmwareProgressLine& o) const {
    return version == o.version && status == o.status && percentage == o.percentage;
  }
};
// "id@version" -> line, in plan order.
using FirmwareProgressMap = OrderedMap<FirmwareProgressLine>;

// The macOS stay-awake child ("caffeinate"); nothing elsewhere.
struct SplitImage;

class StayAwake {
 public:
  ~StayAwake() { stop(); }
  void start();
  void stop();

 private:
  std::mutex mutex_;
  long pid_ = 0;
};

class FirmwareUpdateManager {
 public:
  static constexpr double UPDATE_IPAPI_TIMEOUT_S = 22;

  explicit FirmwareUpdateManager(const ConfigProvider* dedar, Clock& clock = Clock::system(),
                                 std::shared_ptr<EchoCheck> echo = nullptr);
  // Aborts a running update and waits for every thread.
  ~FirmwareUpdateManager();
  FirmwareUpdateManager(const FirmwareUpdateManager&) = delete;
  FirmwareUpdateManager& operator=(const FirmwareUpdateManager&) = delete;

  void reset();
  // min(interfaces, "max_threads" - 1), at least one.
  static size_t updaterThreads(size_t interfaces, int64_t maxThreads);
  // False when the plan holds no entry.
  bool startFirmwareUpgrade(const FirmwarePlan& plan);
  // Ignored once the line is "Aborted"; a percentage of nullopt keeps the line's.
  void setProgress(const std::string& id, int version, const std::string& status, std::optional<int> percentage);
  // The line's last block is about to go out: from now on an abort lets the entry run
  // to its end (verification, reboot, version check), since the unit will hold a
  // complete image. False when the line is already "Aborted".
  bool commitLine(const std::string& id, int version);
  FirmwareProgressMap progressMap() const;
  // Told of every change of a line, on the thread that made it; set before the start.
  using ProgressListener = std::function<void(const std::string& label, const FirmwareProgressLine& line)>;
  void setProgressListener(ProgressListener listener) { listener_ = std::move(listener); }
  // Every line that has not sent its last block "Aborted" at once; the threads are
  // stopped and joined in the background, committed entries after they end.
  void abortAll();

  // Every updater thread has ended (or none was started).
  bool threadsEnded() const { return runningThreads_ == 0; }
  bool isProgressRunning() const { return progress_->isRunning(); }
  bool isProgressAborted() const { return progress_->isAborted(); }
  bool isProgressError() const { return progress_->isError(); }
  void addProgress(int64_t n) { progress_->addProgress(n); }
  const std::shared_ptr<ProgressManager>& progress() const { return progress_; }

  // What the updater threads share.
  std::optional<std::pair<std::string, FirmwarePlanInterface>> takeTask();
  const ConfigProvider* provider() const { return dedar_; }
  Clock& clock() const { return clock_; }
  const std::shared_ptr<EchoCheck>& echo() const { return echo_; }
  double updateTimeout() const { return updateTimeout_; }
  // The image of a firmware path as read once at the start, or the reason it could
  // not be used: every unit of a roll-out gets the same bytes, whatever happens to the
  // file meanwhile.
  std::variant<std::shared_ptr<const SplitImage>, std::string> imageOf(const std::string& path) const;
  // Tests: a simulated device that reboots answers nothing for a while, and each
  // unanswered read waits this long in real time.
  void setUpdateTimeout(double seconds) { updateTimeout_ = seconds; }

 private:
  void threadEnded();

  const ConfigProvider* dedar_;
  Clock& clock_;
  std::shared_ptr<EchoCheck> echo_;
  std::shared_ptr<ProgressManager> progress_;
  std::atomic<double> updateTimeout_{UPDATE_IPAPI_TIMEOUT_S};

  mutable std::mutex mutex_;  // progress map and queue
  FirmwareProgressMap progressMap_;
  std::set<std::string> committed_;  // labels past their last block
  ProgressListener listener_;
  std::deque<std::pair<std::string, FirmwarePlanInterface>> queue_;
  std::map<std::string, std::variant<std::shared_ptr<const SplitImage>, std::string>> images_;  // by path

  StayAwake anti_sleep;
  std::atomic<int> runningThreads_{0};
  std::mutex aborterMutex_;
  std::thread aborter_;
};

}  // namespace dedar
