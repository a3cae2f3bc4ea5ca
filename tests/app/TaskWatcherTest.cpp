// The one way the window waits: a watcher reports a task's end once, after its threads
// are joined, with the outcome the task really had.
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "app/common/TaskWatcher.h"
#include "tests/app/AppTest.h"

using tkmt::TaskOutcome;
using tkmt::TaskWatcher;

namespace {

// Waits (in the test, not in the code under test) until the watcher has finished.
TaskOutcome outcomeOf(TaskWatcher& watcher) {
  QSignalSpy finished(&watcher, &TaskWatcher::finished);
  watcher.start();
  if (!finished.wait(5000)) return TaskOutcome::Failed;
  QTest::qWait(50);  // a second emission would arrive here
  if (finished.count() != 1) QTest::qFail("finished() came more than once", __FILE__, __LINE__);
  return finished.first().first().value<TaskOutcome>();
}

}  // namespace

class TaskWatcherTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { qRegisterMetaType<TaskOutcome>(); }

  void reportsTheOutcomeOnceAfterTheThreadsEnded() {
    std::atomic<bool> workEnded{false};
    TaskWatcher done(tkmt::startBackgroundTask("test", [&] {
      QThread::msleep(30);
      workEnded = true;
    }));
    QCOMPARE(outcomeOf(done), TaskOutcome::Done);
    QVERIFY(workEnded);

    TaskWatcher failed(tkmt::startBackgroundTask("test", [] { throw std::runtime_error("disk full"); }));
    QCOMPARE(outcomeOf(failed), TaskOutcome::Failed);
  }

  // A watcher with a pace of its own keeps it whatever the shared interval is: here one
  // polls every 10 ms (shared) while the other, at a minute, has reported only the first
  // status when the first has reported five.
  void aWatcherPollsAtItsOwnInterval() {
    const int shared = TaskWatcher::intervalMs();
    TaskWatcher::setIntervalMs(10);
    std::atomic<bool> stop{false};
    const auto task = [&stop] {
      auto progress = std::make_shared<dedar::ProgressManager>(nullptr, "test");
      progress->setTarget(1);
      dedar::ProgressManager* running = progress.get();
      progress->startThread([running, &stop] {
        while (!stop) QThread::msleep(1);
        running->addProgress(1);
      });
      return progress;
    };
    TaskWatcher atShared(task());
    TaskWatcher atOwn(task());
    atOwn.pollEvery(60000);
    QSignalSpy sharedStatus(&atShared, &TaskWatcher::status);
    QSignalSpy ownStatus(&atOwn, &TaskWatcher::status);
    QSignalSpy ownFinished(&atOwn, &TaskWatcher::finished);
    atShared.start();
    atOwn.start();
    QVERIFY(QTest::qWaitFor([&] { return sharedStatus.count() >= 5; }, 5000));
    QCOMPARE(ownStatus.count(), 1);
    stop = true;
    QVERIFY(ownFinished.wait(5000));
    TaskWatcher::setIntervalMs(shared);
  }

  void anAbortedTaskEndsAsAborted() {
    auto progress = std::make_shared<dedar::ProgressManager>(nullptr, "test");
    progress->setTarget(10);
    dedar::ProgressManager* task = progress.get();
    progress->startThread([task] {
      while (task->isRunning()) QThread::msleep(5);
    });
    TaskWatcher watcher(progress);
    QTimer::singleShot(30, [task] { task->abort(); });
    QCOMPARE(outcomeOf(watcher), TaskOutcome::Aborted);
  }

  // An aborted worker may take a while to notice; joining it must not stop the window.
  // The worker here ends only once the window thread has run a timer: a join that
  // blocks the window would keep it waiting until it gives up.
  void joiningKeepsEventsFlowing() {
    auto progress = std::make_shared<dedar::ProgressManager>(nullptr, "Joined");
    progress->setTarget(1);
    std::atomic<bool> windowRan{false};
    std::atomic<bool> gaveUp{false};
    progress->startThread([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!windowRan && std::chrono::steady_clock::now() < until) QThread::msleep(1);
      gaveUp = !windowRan;
    });
    progress->abort();
    QTimer::singleShot(0, [&] { windowRan = true; });
    TaskWatcher watcher(progress);
    QCOMPARE(outcomeOf(watcher), TaskOutcome::Aborted);
    QVERIFY(!gaveUp);
  }

  // A wait ends with its task, not at the next poll: with polls a minute apart, a task
  // that ends once the window has run a timer is seen at once.
  void theEndIsSeenBeforeTheNextPoll() {
    const int interval = TaskWatcher::intervalMs();
    TaskWatcher::setIntervalMs(60000);
    auto progress = std::make_shared<dedar::ProgressManager>(nullptr, "Quick");
    progress->setTarget(1);
    std::atomic<bool> windowRan{false};
    dedar::ProgressManager* task = progress.get();
    progress->startThread([&windowRan, task] {
      while (!windowRan) QThread::msleep(1);
      task->addProgress(1);  // the target reached: done
    });
    QTimer::singleShot(0, [&] { windowRan = true; });
    QElapsedTimer elapsed;
    elapsed.start();
    TaskWatcher watcher(progress);
    const TaskOutcome outcome = outcomeOf(watcher);
    TaskWatcher::setIntervalMs(interval);
    QCOMPARE(outcome, TaskOutcome::Done);
    QVERIFY2(elapsed.elapsed() < 30000, "the wait lasted until the next poll");
  }

  void aTaskNotStartedYetIsNotOver() {
    auto progress = std::make_shared<dedar::ProgressManager>(nullptr, "test");
    TaskWatcher watcher(progress);
    QSignalSpy finished(&watcher, &TaskWatcher::finished);
    watcher.start();
    QVERIFY(!finished.wait(100));
    progress->setTarget(1);
    progress->addProgress(1);
    QVERIFY(finished.wait(2000));
  }
};

static app_testing::Register<TaskWatcherTest> registerTaskWatcherTest;
#include "TaskWatcherTest.moc"
