/*
 * Carries out a firmware plan on background threads. Starting an upgrade fills a queue with one
 * task per interface, gives each planned device a progress line and reads each image once; the
 * threads then each run an updater that is handed this manager. One mutex guards the queue, lines,
 * committed labels and images, so a commit and an abort can't both win the same line. The listener
 * is called outside that mutex. A small helper keeps a Mac awake until the last thread ends or an
 * abort begins.
 */
#include "dedar/firmware/FirmwareUpdateManager.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "dedar/FileLimit.h"
#include "dedar/Helper.h"
#include "dedar/firmware/FirmwareUpdater.h"

#if defined(__APPLE__)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace dedar {

void StayAwake::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ > 0) return;
#if defined(__APPLE__)
  spdlog::debug("System is darwin, launching caffeinate");
  const pid_t child = fork();
  if (child == 0) {
    // A new session makes the child leader of its own process group, so its pid is also the group
    // id that killpg in stop() needs.
    setsid();
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execlp("caffeinate", "caffeinate", static_cast<char*>(nullptr));
    // Reached only when execlp fails; _exit ends the forked copy without running the parent's exit
    // handlers or flushing its buffers twice.
    _exit(127);
  }
  if (child > 0) pid_ = child;
#endif
}

void StayAwake::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ <= 0) return;
#if defined(__APPLE__)
  if (killpg(static_cast<pid_t>(pid_), SIGTERM) == 0) {
    spdlog::debug("Caffeinate terminated");
  } else {
    spdlog::error("Error: could not terminate caffeinate.");
  }
#endif
  pid_ = 0;
}

FirmwareUpdateManager::FirmwareUpdateManager(const ConfigProvider* dedar, Clock& clock,
                                             std::shared_ptr<EchoCheck> echo)
    : dedar_(dedar), clock_(clock), echo_(std::move(echo)) {
  progress_ = Helper::createProgressManager(const_cast<ConfigProvider*>(dedar_), "FirmwareUpdateManager");
  reset();
}

FirmwareUpdateManager::~FirmwareUpdateManager() {
  {
    std::lock_guard<std::mutex> lock(aborterMutex_);
    // The aborter thread uses progress_ and anti_sleep, so it must end before they are torn down.
    // It never takes aborterMutex_, so joining under that lock can't deadlock.
    if (aborter_.joinable()) aborter_.join();
  }
  if (progress_->isRunning()) progress_->abort();
  progress_->closeThreads();
  anti_sleep.stop();
}

std::variant<std::shared_ptr<const SplitImage>, std::string> FirmwareUpdateManager::imageOf(
    const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = images_.find(path);
  if (found == images_.end()) return std::string("not part of this update");
  return found->second;
}

void FirmwareUpdateManager::reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    progressMap_.clear();
    committed_.clear();
    queue_.clear();
    images_.clear();
  }
  progress_->reset();
}

bool FirmwareUpdateManager::startFirmwareUpgrade(const FirmwarePlan& plan) {
  reset();
  anti_sleep.start();
  size_t interfaces = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [ip, record] : plan) {
      for (const auto& entry : record.devices) {
        if (!entry.device) continue;
        progress_->addTarget(1);
        const bool broadcast = entry.broadcast.value_or(false);
        // A broadcast is tracked by the interface's ip, a single update by uid, or by ip when
        // there is no uid. Without firmware the label ends in "@0".
        const std::string id = broadcast ? entry.device->ip() : entry.device->getUid().value_or(entry.device->ip());
        const int version = entry.fw ? entry.fw->version : 0;
        progressMap_[id + "@" + std::to_string(version)] = {version, "Queued", 0};
        if (entry.fw && !images_.count(entry.fw->path)) {
          try {
            images_[entry.fw->path] = std::make_shared<const SplitImage>(FirmwareUpdater::splitBinFileIntoBlocks(entry.fw->path));
          } catch (const std::exception& error) {
            // The reason is stored in place of the image, so a bad file is tried once and the
            // other paths still load.
            images_[entry.fw->path] = std::string(error.what());
          }
        }
      }
      queue_.emplace_back(ip, record);
      ++interfaces;
    }
  }
  if (!progress_->isRunning()) {
    // No updater thread will run, so threadEnded() can't stop the helper started above.
    anti_sleep.stop();
    return false;
  }
  const auto threads = static_cast<int>(updaterThreads(interfaces, dedar_ ? maxWorkers(dedar_) : 2));
  // Set before any thread starts: a thread that ended early would otherwise decrement a count not
  // yet filled in, and zero would be missed.
  runningThreads_ = threads;
  for (int tid = 0; tid < threads; ++tid) {
    progress_->startThread([this, tid] {
      // Declared ahead of the updater, so its destructor counts the thread out after the updater
      // is gone, also when run() throws.
      struct Ended {
        FirmwareUpdateManager& manager;
        ~Ended() { manager.threadEnded(); }
      } ended{*this};
      FirmwareUpdater(tid, *this).run();
    });
  }
  return true;
}

size_t FirmwareUpdateManager::updaterThreads(size_t interfaces, int64_t maxThreads) {
  // With 5 interfaces and a maximum of 4 this gives min(5, 3) = 3; a maximum of 1 still gives one
  // thread.
  return std::min(interfaces, static_cast<size_t>(std::max<int64_t>(1, maxThreads - 1)));
}

void FirmwareUpdateManager::threadEnded() {
  if (--runningThreads_ == 0) anti_sleep.stop();
}

void FirmwareUpdateManager::setProgress(const std::string& id, int version, const std::string& status,
                                        std::optional<int> percentage) {
  const std::string label = id + "@" + std::to_string(version);
  FirmwareProgressLine changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown label gets a new line here.
    auto& line = progressMap_[label];
    if (line.status == "Aborted") return;
    const FirmwareProgressLine before = line;
    line.version = version;
    line.status = status;
    if (percentage) line.percentage = *percentage;
    if (line == before) return;
    changed = line;
  }
  // The lock is released by now, so a listener may call progressMap() without deadlocking.
  if (listener_) listener_(label, changed);
}

// Check and insert share one lock with abortAll(): either the abort marks the line first and this
// returns false, or the label is committed and the abort passes it over.
bool FirmwareUpdateManager::commitLine(const std::string& id, int version) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string label = id + "@" + std::to_string(version);
  auto line = progressMap_.find(label);
  if (line != progressMap_.end() && line->second.status == "Aborted") return false;
  committed_.insert(label);
  return true;
}

FirmwareProgressMap FirmwareUpdateManager::progressMap() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progressMap_;
}

std::optional<std::pair<std::string, FirmwarePlanInterface>> FirmwareUpdateManager::takeTask() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  auto task = std::move(queue_.front());
  queue_.pop_front();
  return task;
}

void FirmwareUpdateManager::abortAll() {
  std::vector<std::pair<std::string, FirmwareProgressLine>> changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [label, line] : progressMap_) {
      if (committed_.count(label) || line.status == "Aborted") continue;
      line.status = "Aborted";
      changed.emplace_back(label, line);
    }
  }
  if (listener_) {
    for (const auto& [label, line] : changed) listener_(label, line);
  }
  std::lock_guard<std::mutex> lock(aborterMutex_);
  // A finished thread stays joinable until the destructor joins it, so repeated aborts start no
  // second one.
  if (aborter_.joinable()) return;  // already aborting
  aborter_ = std::thread([this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Emptied before the threads are told to abort, so none can take another interface.
      queue_.clear();
    }
    anti_sleep.stop();
    spdlog::debug("Closing threads...");
    progress_->abort();
    progress_->closeThreads();
  });
}

}  // namespace dedar
