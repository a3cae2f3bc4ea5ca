/*
 * Gives the program its real time source: one shared clock, built on first use, that reads the
 * system time and puts the calling thread to sleep.
 */
#include "dedar/Clock.h"

#include <thread>

namespace dedar {

namespace {

class SystemClock : public Clock {
 public:
  double now() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void sleep(std::chrono::duration<double> duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace dedar
