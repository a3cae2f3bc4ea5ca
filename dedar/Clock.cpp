#include "dedar/Clock.h"

#include <thread>

#include "dedar/RingTasks.h"

namespace dedar {

namespace {

class SystemClock : public Clock {
 public:
  double now() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // Inside a ring task the worker's other rings go on meanwhile.
  void sleep(std::chrono::duration<double> duration) override {
    RingTasks::sleepFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace dedar
