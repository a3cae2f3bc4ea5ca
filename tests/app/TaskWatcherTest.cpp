// The one way the window waits: a watcher reports a task's end once, after its threads
// are joined, with the outcome the task really had.
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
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
