#pragma once
// A clock that moves only when told to; sleeping advances it at once.
#include <atomic>

#include "dedar/Clock.h"

namespace testing_support {

class ManualClock : public dedar::Clock {
 public:
  explicit ManualClock(double start = 1'700'000'000.0) : now_(start) {}
  double now() const override { return now_.load(); }
  void sleep(std::chrono::duration<double> duration) override { advance(duration.count()); }
  void advance(double seconds) { now_.store(now_.load() + seconds); }

 private:
  std::atomic<double> now_;
};

}  // namespace testing_support
