#pragma once
// How the window waits for a task running on worker threads: a timer polls the task's
// progress at the poll interval and reports its status; once the task has ended, its
// threads are joined off the window thread and finished() is emitted, once. The caller
// carries on in the slot connected to finished(); nothing waits inside a handler.
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "dedar/ProgressManager.h"

namespace tkmt {

enum class TaskOutcome { Done, Aborted, Failed };

// "<prefix><percentage>%", the progress text every task shows.
QString percentText(const QString& prefix, int percentage);

class TaskWatcher : public QObject {
  Q_OBJECT

 public:
  // The watcher keeps the progress alive until its threads are joined.
  explicit TaskWatcher(std::shared_ptr<dedar::ProgressManager> progress, QObject* parent = nullptr);
  ~TaskWatcher() override;

  // The interval between status polls: half a second; tests shorten it.
  static int intervalMs();
  static void setIntervalMs(int ms);

  // Starts polling; the first status is reported as soon as the task has one.
  void start();
  // Polls this task's status every ms instead of at the shared interval (a dialog whose
  // progress display has a pace of its own). Set before start().
  void pollEvery(int ms) { ownIntervalMs_ = ms; }
  // Keeps the task's owner (a manager whose destructor joins its workers) until the
  // watcher goes, after the join: it never ends on the window thread mid-task.
  void keep(std::shared_ptr<void> owner) { owner_ = std::move(owner); }
  // For a task whose workers hold everything they use and may sit out a connect
  // time-out after an abort: finished() comes as soon as the task stops running, and
  // its threads are joined by whoever holds the progress last.
  void leaveThreads() { leaveThreads_ = true; }
  bool isFinished() const { return finished_; }
  const std::shared_ptr<dedar::ProgressManager>& progress() const { return progress_; }

 signals:
  void status(const dedar::ProgressStatus& status);
  // The task has ended and its threads are joined.
  void finished(tkmt::TaskOutcome outcome);

 private:
  void check();
  void startJoin();

  std::shared_ptr<dedar::ProgressManager> progress_;
  std::shared_ptr<void> owner_;
  QTimer statusTimer_;
  QTimer endTimer_;
  std::thread joiner_;
  std::atomic<bool> joined_{false};
  bool joining_ = false;
  bool finished_ = false;
  bool reported_ = false;
  bool leaveThreads_ = false;
  int ownIntervalMs_ = 0;  // 0: the shared interval
};

// A task for work that is not a task of the library (an import, a plan): work runs on
// a watched thread; the task is done when it returns and in its error state when it
// throws (the failure is logged). Watch it with a TaskWatcher.
std::shared_ptr<dedar::ProgressManager> startBackgroundTask(const std::string& name, std::function<void()> work);

}  // namespace tkmt

Q_DECLARE_METATYPE(tkmt::TaskOutcome)
Q_DECLARE_METATYPE(dedar::ProgressStatus)
