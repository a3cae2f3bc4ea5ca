/*
 * Tracks a task as a state text with progress and target counters behind one mutex, which the
 * functions ending in Locked expect to be held. A positive target starts a run and reaching it
 * sets the end state; children add their counts and must be done before the parent is. Watched
 * threads are listed until closeThreads or the destructor joins them. Parents query children while
 * holding their own lock, so child links must not form a cycle, which would deadlock.
 */
#include "dedar/ProgressManager.h"

#include <spdlog/spdlog.h>

#include <chrono>

namespace dedar {

namespace {

std::string describe(const std::optional<ProgressStatus>& status) {
  if (!status) return "None";
  return fmt::format("('{}', {}, {}, {})", status->state, status->percentage, status->progress, status->target);
}

void joinUnlessSelf(std::thread& thread) {
  // Joining a thread object that was moved from or already joined would throw.
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // a worker that drops the last reference cannot join itself
  } else {
    thread.join();
  }
}

}  // namespace

ProgressManager::ProgressManager(ConfigProvider* dedar, std::string name, std::string runState, std::string endState,
                                 std::string abortState, std::string errState, bool explicitFinish)
    : dedar_(dedar),
      name_(std::move(name)),
      runState_(std::move(runState)),
      endState_(std::move(endState)),
      abortState_(std::move(abortState)),
      errState_(std::move(errState)),
      explicitFinish_(explicitFinish) {}

ProgressManager::~ProgressManager() {
  // Takes whatever closeThreads has not joined; destroying a std::thread that is still joinable
  // would terminate the program.
  for (auto& thread : threadsToWaitFor_) joinUnlessSelf(thread);
}

std::string ProgressManager::statusText(Lock&) const { return describe(statusLocked()); }

void ProgressManager::setStateLocked(const std::string& state, Lock& lock) {
  state_ = state;
  if (spdlog::should_log(spdlog::level::debug))
    spdlog::debug("ProgressManager {} state changed: {}", name_, statusText(lock));
  // Wakes waitForInit, which waits for a first state. closeThreads waits on the same condition, so
  // its waiters check their own condition again.
  changed_.notify_all();
}

void ProgressManager::reset() {
  Lock lock(mutex_);
  if (!threadsToWaitFor_.empty())
    spdlog::debug("ProgressManager {} received reset command before {} child threads finished!", name_,
                  threadsToWaitFor_.size());
  // Without a state the task is not running, so late addProgress calls from an earlier run are
  // ignored until a new target is set.
  progress_.reset();
  target_.reset();
  state_.reset();
  if (explicitFinish_) finished_ = false;
  // Children are dropped, not aborted, and the next run has to add its own. Watched threads stay
  // listed and still need joining.
  children_.clear();
}

void ProgressManager::setTargetLocked(int64_t n, Lock& lock) {
  if (n > 0) {
    target_ = n;
    progress_ = 0;
    setStateLocked(runState_, lock);
  } else if (n == 0) {
    spdlog::debug("ProgressManager {} got target equal to 0 (setTarget). Finishing...", name_);
    // Counters are left alone here, so after a reset getStatus still returns nothing although the
    // state is the end state.
    setStateLocked(endState_, lock);
  } else {
    spdlog::debug("ProgressManager {} got target less than 0 (setTarget). Status: {}", name_, statusText(lock));
    setStateLocked(errState_, lock);
  }
}

void ProgressManager::setTarget(int64_t n) {
  Lock lock(mutex_);
  setTargetLocked(n, lock);
}

void ProgressManager::setState(const std::string& state) {
  Lock lock(mutex_);
  setStateLocked(state, lock);
}

std::optional<std::string> ProgressManager::getState() const {
  Lock lock(mutex_);
  return state_;
}

std::optional<ProgressStatus> ProgressManager::statusLocked() const {
  // A state alone is not enough: a status needs both counters as well. Children without a status
  // add nothing to the sums below.
  if (!state_ || !progress_ || !target_) return std::nullopt;
  int64_t progress = *progress_;
  int64_t target = *target_;
  for (const auto& child : children_) {
    if (auto status = child->getStatus()) {
      progress += status->progress;
      target += status->target;
    }
  }
  // Rounds down: 5 of 10 here and 10 of 30 in a child make 15 of 40, shown as 37 percent. The test
  // avoids dividing by zero.
  int percentage = target > 0 ? static_cast<int>(progress * 100 / target) : 0;
  return ProgressStatus{*state_, percentage, progress, target};
}

std::optional<ProgressStatus> ProgressManager::getStatus() const {
  Lock lock(mutex_);
  return statusLocked();
}

void ProgressManager::setProgressLocked(int64_t p, Lock& lock) {
  if (target_ && p >= 0 && p <= *target_) {
    progress_ = p;
    // Compares with this manager's own target only, so the end state can be set while children
    // still work; isDoneLocked accounts for them.
    if (p == *target_) setStateLocked(endState_, lock);
  } else {
    spdlog::debug("ProgressManager {} got progress value < 0 or greater than target (setProgress). Status:{}", name_,
                  statusText(lock));
    setStateLocked(errState_, lock);
  }
}

void ProgressManager::setProgress(int64_t p) {
  Lock lock(mutex_);
  if (isRunningLocked()) setProgressLocked(p, lock);
}

void ProgressManager::addProgress(int64_t d) {
  Lock lock(mutex_);
  if (!isRunningLocked()) return;
  // A step that is negative or passes the target is an error and is not clamped: adding 2 at 9 of
  // 10 ends in the error state.
  if (d >= 0 && progress_ && target_ && *progress_ + d <= *target_) {
    setProgressLocked(*progress_ + d, lock);
  } else {
    spdlog::debug("ProgressManager {} got progress value < 0 or greater than target (addProgress). Status:{}", name_,
                  statusText(lock));
    setStateLocked(errState_, lock);
  }
}

void ProgressManager::addTarget(int64_t n) {
  Lock lock(mutex_);
  if (!isRunningLocked()) {
    // Outside a run this starts afresh like setTarget, even after an abort. During a run the
    // progress is kept: 3 of 10 plus 5 becomes 3 of 15.
    setTargetLocked(n, lock);
  } else if (n >= 0) {
    // A state set by hand can be running without counters; start them here.
    target_ = target_.value_or(0) + n;
    progress_ = progress_.value_or(0);
  } else {
    spdlog::debug("ProgressManager {} got target less than 0 (addTarget). Status:{}", name_, statusText(lock));
    setStateLocked(errState_, lock);
  }
}

bool ProgressManager::growTarget(int64_t n) {
  Lock lock(mutex_);
  // The check and the increase share one lock, so an abort cannot slip in between them.
  if (!isRunningLocked() || n < 0) return false;
  target_ = target_.value_or(0) + n;
  progress_ = progress_.value_or(0);
  return true;
}

void ProgressManager::abort(const std::optional<std::string>& error) {
  std::vector<std::shared_ptr<ProgressManager>> children;
  {
    Lock lock(mutex_);
    if (error) {
      // The text also becomes the error state that isError and isRunning compare with; otherwise
      // it would be an unknown state and count as running. reset() does not restore the earlier
      // text.
      errState_ = *error;
      setStateLocked(errState_, lock);
    } else {
      setStateLocked(abortState_, lock);
    }
    // Copied so that the children are aborted after this lock is released.
    children = children_;
  }
  for (const auto& child : children) child->abort(error);
}

// The end state still counts as running while a child is unfinished or an explicit finish is
// awaited. A state text that is none of the known ones counts as running too.
bool ProgressManager::isRunningLocked() const {
  return state_ && !isDoneLocked() && *state_ != abortState_ && *state_ != errState_;
}

bool ProgressManager::isDoneLocked() const {
  for (const auto& child : children_) {
    if (!child->isDone()) return false;
  }
  // An unset state equals no text, so a task that has not started is not done.
  return state_ == endState_ && (!explicitFinish_ || finished_ == true);
}

bool ProgressManager::isRunning() const {
  Lock lock(mutex_);
  return isRunningLocked();
}

bool ProgressManager::isAborted() const {
  Lock lock(mutex_);
  return state_ == abortState_;
}

bool ProgressManager::isDone() const {
  Lock lock(mutex_);
  return isDoneLocked();
}

bool ProgressManager::isError() const {
  Lock lock(mutex_);
  return state_ == errState_;
}

// Valid only for managers built with explicitFinish; for others the call itself is an error. Only
// this manager's own counters are compared, not those of its children.
void ProgressManager::finish() {
  Lock lock(mutex_);
  if (!explicitFinish_) {
    setStateLocked(errState_, lock);
  } else if (progress_ != target_) {
    spdlog::debug("ProgressManager {} received finish call before target reached!", name_);
    setStateLocked(errState_, lock);
  } else {
    finished_ = true;
    setStateLocked(endState_, lock);
  }
}

// Skips the counter check that finish() makes, but unfinished children still keep isDone false.
void ProgressManager::forceFinish() {
  Lock lock(mutex_);
  if (explicitFinish_) finished_ = true;
  setStateLocked(endState_, lock);
}

void ProgressManager::waitForInit() const {
  std::vector<std::shared_ptr<ProgressManager>> children;
  {
    Lock lock(mutex_);
    children = children_;
  }
  // This can block for long, so it runs on a copy and without the lock, leaving the other methods
  // usable meanwhile.
  for (const auto& child : children) child->waitForInit();
  // Any state ends the wait, including abort and error, so callers still have to check how the
  // task stands.
  Lock lock(mutex_);
  while (!state_) changed_.wait_for(lock, std::chrono::milliseconds(500));
}

void ProgressManager::addThreadWatch(std::thread thread) {
  // A thread that has finished stays on the list until it is joined.
  Lock lock(mutex_);
  threadsToWaitFor_.push_back(std::move(thread));
}

ProgressManager::ThreadLauncher ProgressManager::defaultLauncher() {
  return [](std::function<void()> work) { return std::thread(std::move(work)); };
}

void ProgressManager::setThreadLauncher(ThreadLauncher launcher) {
  Lock lock(mutex_);
  launcher_ = std::move(launcher);
}

void ProgressManager::fail(const std::string& reason) {
  spdlog::error("{} failed: {}", name_, reason);
  std::string state;
  {
    // Read under the lock because abort() can replace the text. Handing it on as an explicit error
    // gives the children the same error text instead of their abort state.
    Lock lock(mutex_);
    state = errState_;
  }
  abort(state);
}

bool ProgressManager::startThread(std::function<void()> work) {
  ThreadLauncher launch;
  {
    Lock lock(mutex_);
    // Copied so that the launcher runs without the lock, which addThreadWatch then takes itself.
    launch = launcher_;
  }
  // An exception leaving a thread's function would terminate the program, so failures are caught
  // here and turned into the error state. The wrapper holds a plain pointer to this manager, which
  // must outlive the work.
  auto guarded = [this, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& error) {
      fail(error.what());
    } catch (...) {
      fail("unknown failure in a worker");
    }
  };
  try {
    addThreadWatch(launch(std::move(guarded)));
    return true;
  } catch (const std::exception& error) {
    fail(std::string("could not start a worker thread: ") + error.what());
    return false;
  }
}

void ProgressManager::addChildProgress(const std::shared_ptr<ProgressManager>& child) {
  Lock lock(mutex_);
  for (const auto& existing : children_) {
    // Listing the same child twice would count its progress and target twice.
    if (existing == child) return;
  }
  children_.push_back(child);
}

void ProgressManager::closeThreads() {
  Lock lock(mutex_);
  if (threadsToWaitFor_.empty() && joinsInProgress_ == 0) return;
  // Each thread is taken off the list by exactly one caller and joined without the
  // lock (workers count while they end); other callers wait until every join is over.
  for (;;) {
    if (!threadsToWaitFor_.empty()) {
      std::thread thread = std::move(threadsToWaitFor_.front());
      threadsToWaitFor_.erase(threadsToWaitFor_.begin());
      // Raised before the lock is released, so another caller that finds the list empty knows a
      // join is still open and waits.
      ++joinsInProgress_;
      lock.unlock();
      joinUnlessSelf(thread);
      lock.lock();
      --joinsInProgress_;
      changed_.notify_all();
    } else if (joinsInProgress_ > 0) {
      // After waking, the loop looks at the list again, since a worker may have added threads
      // before it ended.
      changed_.wait(lock);
    } else {
      break;
    }
  }
  auto children = children_;
  lock.unlock();
  for (const auto& child : children) child->closeThreads();
}

}  // namespace dedar
