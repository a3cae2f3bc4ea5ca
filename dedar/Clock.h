#pragma once
// The library's time source. Fixed waits (scan quiet periods, reboot waits, cache
// ages, token uptimes) go through it so tests can run them instantly.
#include <chrono>

namespace dedar {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock seconds since the epoch.
  virtual double now() const = 0;
  virtual void sleep(std::chrono::duration<double> duration) = 0;

  // The real clock.
  static Clock& system();
};

}  // namespace dedar
