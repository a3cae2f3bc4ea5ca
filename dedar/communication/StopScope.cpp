#include "dedar/communication/StopScope.h"

#include "dedar/RingTasks.h"

namespace dedar {

namespace {
const char kInnermost = 0;
StopScope*& innermost() { return RingTasks::local<StopScope*>(&kInnermost); }
}  // namespace

StopScope::StopScope(std::function<bool()> stopped) : stopped_(std::move(stopped)), outer_(innermost()) {
  innermost() = this;
}

StopScope::~StopScope() { innermost() = outer_; }

bool StopScope::active() { return innermost() != nullptr; }

bool StopScope::stopRequested() {
  for (const StopScope* scope = innermost(); scope; scope = scope->outer_) {
    if (scope->stopped_ && scope->stopped_()) return true;
  }
  return false;
}

}  // namespace dedar
