/*
 * Waits for background work without freezing the window: each pause runs a nested event loop, so
 * clicks, repaints and timers are handled between two looks at the task. Callers must therefore
 * expect other slots to run before a wait returns.
 */
#include "app/window/TaskPoller.h"

#include <QEventLoop>
#include <QTimer>
#include <atomic>

namespace tkmt {

namespace {
std::atomic<int> g_intervalMs{500};
}

int TaskPoller::intervalMs() { return g_intervalMs; }
void TaskPoller::setIntervalMs(int ms) { g_intervalMs = ms; }

void TaskPoller::processEventsFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

TaskOutcome TaskPoller::poll(dedar::ProgressManager& progress, const StatusHandler& onStatus) {
  progress.waitForInit();
  while (progress.isRunning()) {
    if (onStatus) {
      if (const auto status = progress.getStatus()) onStatus(*status);
    }
    processEventsFor(intervalMs());
  }
  // Abort is tested first, so a task that reports both aborted and done counts as aborted.
  if (progress.isAborted()) return TaskOutcome::Aborted;
  if (progress.isDone()) return TaskOutcome::Done;
  return TaskOutcome::Failed;
}

void TaskPoller::waitUntil(const std::function<bool()>& done) {
  while (!done()) processEventsFor(intervalMs());
}

}  // namespace tkmt
