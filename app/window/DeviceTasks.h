#pragma once
// The main window's device tasks that act on a list of devices at once: reboot and
// the locate signal. The window watches each; it carries on once the task has ended.
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/DeviceManager.h"
#include "dedar/managers/ResetManager.h"

namespace tkmt {

class UserInterface;

class DeviceTasks : public QObject {
 public:
  explicit DeviceTasks(UserInterface& window);

  // Asks first; reboots the devices, last added first, and reconnects.
  void doReboot(std::vector<dedar::DevicePtr> devices);
  // Switches the locate signal (the display's backlight heartbeat) on or off.
  void doLocate(std::vector<dedar::DevicePtr> devices, bool on);

  // Stops a running reboot or locate (Abort, Clear, closing the window).
  void abort();
  // Clear and close: the window no longer waits for the stopped task; its button reads
  // as before, and the next reboot or locate may start.
  void forget();
  // A reboot or locate is under way; another task on devices must wait for it.
  bool isRunning() const { return running_ != nullptr; }

  // Tests: the clock of the reboot waits and how devices are checked for life.
  void setRebootEnvironment(dedar::Clock& clock, std::shared_ptr<dedar::EchoCheck> echo);
  // What every task that reboots or waits on devices uses (the write dialog too).
  dedar::Clock& rebootClock() const { return *rebootClock_; }
  const std::shared_ptr<dedar::EchoCheck>& echoCheck() const { return echo_; }
  std::vector<dedar::DevicePtr> inListOrder(std::vector<dedar::DevicePtr> devices) const;

 private:

  UserInterface& window_;
  std::shared_ptr<dedar::ProgressManager> running_;  // of the reboot or locate under way
  std::function<void()> restoreButton_;              // its button's text as before
  dedar::Clock* rebootClock_ = &dedar::Clock::system();
  std::shared_ptr<dedar::EchoCheck> echo_;
};

}  // namespace tkmt
