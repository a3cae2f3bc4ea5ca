#include "app/common/TaskPoller.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <thread>

namespace tkmt {

namespace {
std::atomic<int> g_intervalMs{500};
// How often a wait looks whether its task has ended, between the polls.
constexpr int kEndCheckMs = 10;
}

QString percentText(const QString& prefix, int percentage) { return prefix + QString::number(percentage) + "%"; }

int TaskPoller::intervalMs() { return g_intervalMs; }
void TaskPoller::setIntervalMs(int ms) { g_intervalMs = ms; }

void TaskPoller::processEventsFor(int ms) { processEventsUntil(ms, {}); }

void TaskPoller::processEventsUntil(int ms, const std::function<bool()>& ended) {
  QElapsedTimer elapsed;
  elapsed.start();
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  QTimer check;
  if (ended) {
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
      if (ended()) loop.quit();
    });
    check.start(kEndCheckMs);
  }
  loop.exec();
  if (ended && ended()) return;
  // Once the application is quitting an event loop returns at once; sleep the rest of
  // the interval so a wait that is still ending does not spin.
  const qint64 left = ms - elapsed.elapsed();
  if (left > 0) QThread::msleep(static_cast<unsigned long>(left));
}

TaskOutcome TaskPoller::poll(dedar::ProgressManager& progress, const StatusHandler& onStatus) {
  progress.waitForInit();
  while (progress.isRunning()) {
    if (onStatus) {
      if (const auto status = progress.getStatus()) onStatus(*status);
    }
    // A phase ends with its task, not at the next poll.
    processEventsUntil(intervalMs(), [&] { return !progress.isRunning(); });
  }
  if (progress.isAborted()) return TaskOutcome::Aborted;
  if (progress.isDone()) return TaskOutcome::Done;
  return TaskOutcome::Failed;
}

void TaskPoller::closeThreads(dedar::ProgressManager& progress) {
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    progress.closeThreads();
    joined = true;
  });
  // Short steps: most joins are over at once.
  while (!joined) processEventsFor(std::min(intervalMs(), 20));
  joiner.join();
}

void TaskPoller::waitUntil(const std::function<bool()>& done) {
  while (!done()) processEventsUntil(intervalMs(), done);
}

}  // namespace tkmt
