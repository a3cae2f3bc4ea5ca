#pragma once
// Lets the waits of one worker end early once its task no longer wants them: while a
// StopScope lives on a thread (or ring task), every socket wait and web request there
// looks at its check about ten times a second and fails once it holds. Waits elsewhere
// are not sliced.
#include <chrono>
#include <functional>

namespace dedar {

class StopScope {
 public:
  explicit StopScope(std::function<bool()> stopped);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

  // Whether a scope lives on the calling thread or task.
  static bool active();
  // Whether the calling thread's or task's scope says stop.
  static bool stopRequested();
  // How often a wait under a scope looks at its check.
  static constexpr std::chrono::milliseconds kCheckInterval{100};

 private:
  std::function<bool()> stopped_;
  StopScope* outer_;
};

}  // namespace dedar
