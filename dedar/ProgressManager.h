#pragma once
// The progress record of one long task: counters against a target, a state text, child
// managers whose counts add into this one, and the worker threads to join at the end.
// All members are safe to call from any thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dedar {

class ConfigProvider;

struct ProgressStatus {
  std::string state;
  int percentage = 0;
  int64_t progress = 0;
  int64_t target = 0;
  bool operator==(const ProgressStatus& o) const {
    return state == o.state && percentage == o.percentage && progress == o.progress && target == o.target;
  }
};

class ProgressManager {
 public:
  ProgressManager(ConfigProvider* dedar, std::string name = "untitled", std::string runState = "run",
                  std::string endState = "done", std::string abortState = "abort", std::string errState = "error",
                  bool explicitFinish = false);
  ~ProgressManager();
  ProgressManager(const ProgressManager&) = delete;
  ProgressManager& operator=(const ProgressManager&) = delete;

  void reset();
  void setTarget(int64_t n);
  void setState(const std::string& state);
  std::optional<std::string> getState() const;
  std::optional<ProgressStatus> getStatus() const;
  void setProgress(int64_t p);
  void addProgress(int64_t d);
  void addTarget(int64_t n);
  // Adds to the target only while running, in one step: a worker that found more work
  // must not restart a task that was aborted meanwhile. False when not running.
  bool growTarget(int64_t n);
  void abort(const std::optional<std::string>& error = std::nullopt);
  bool isRunning() const;
  bool isAborted() const;
  bool isDone() const;
  bool isError() const;
  void finish();
  void forceFinish();
  void waitForInit() const;
  void addThreadWatch(std::thread thread);
  // Starts a watched worker. A failure escaping the work is logged and ends the task in
  // its error state; so does a system that cannot start another thread (then false).
  bool startThread(std::function<void()> work);
  // How startThread starts threads; tests put in one that fails.
  using ThreadLauncher = std::function<std::thread(std::function<void()>)>;
  static ThreadLauncher defaultLauncher();
  void setThreadLauncher(ThreadLauncher launcher);
  // The error state, logged with the reason; children end too.
  void fail(const std::string& reason);
  void addChildProgress(const std::shared_ptr<ProgressManager>& child);
  void closeThreads();

  const std::string& name() const { return name_; }
  ConfigProvider* provider() const { return dedar_; }

 private:
  using Lock = std::unique_lock<std::mutex>;
  // Callers hold the lock.
  void setStateLocked(const std::string& state, Lock& lock);
  void setTargetLocked(int64_t n, Lock& lock);
  void setProgressLocked(int64_t p, Lock& lock);
  bool isRunningLocked() const;
  bool isDoneLocked() const;
  std::optional<ProgressStatus> statusLocked() const;
  std::string statusText(Lock& lock) const;

  ConfigProvider* dedar_;
  const std::string name_;
  const std::string runState_;
  const std::string endState_;
  const std::string abortState_;
  std::string errState_;
  const bool explicitFinish_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<bool> finished_;
  std::optional<int64_t> progress_;
  std::optional<int64_t> target_;
  std::optional<std::string> state_;
  std::vector<std::shared_ptr<ProgressManager>> children_;
  std::vector<std::thread> threadsToWaitFor_;
  ThreadLauncher launcher_ = defaultLauncher();
  int joinsInProgress_ = 0;
};

}  // namespace dedar
