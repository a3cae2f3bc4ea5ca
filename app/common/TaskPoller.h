#pragma once
// How every window and dialog waits for a task running on worker threads: wait until
// the task's progress is initialised, then, while it runs, report its status and keep
// the window's events flowing for one poll interval. A click that arrives meanwhile
// (an abort, another task) runs inside the wait; the callers' own guards decide what
// may start.
#include <QString>

#include <functional>

#include "dedar/ProgressManager.h"

namespace tkmt {

enum class TaskOutcome { Done, Aborted, Failed };

// "<prefix><percentage>%", the progress text every task shows.
QString percentText(const QString& prefix, int percentage);

class TaskPoller {
 public:
  using StatusHandler = std::function<void(const dedar::ProgressStatus&)>;

  // The interval between polls: half a second; tests shorten it.
  static int intervalMs();
  static void setIntervalMs(int ms);

  // Blocks (with events flowing) until the task has ended; the status handler sees
  // every poll's status.
  static TaskOutcome poll(dedar::ProgressManager& progress, const StatusHandler& onStatus = {});
  // Waits with events flowing until done() holds, checking once per interval.
  static void waitUntil(const std::function<bool()>& done);
  // Keeps events flowing for the given time.
  static void processEventsFor(int ms);
  // The same, ending early once ended() holds (checked every few milliseconds).
  static void processEventsUntil(int ms, const std::function<bool()>& ended);
  // Joins the task's threads with events flowing: an aborted worker may take seconds
  // to notice, and the window must not freeze meanwhile.
  static void closeThreads(dedar::ProgressManager& progress);
};

}  // namespace tkmt
