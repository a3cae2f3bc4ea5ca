#include "app/common/TaskWatcher.h"

namespace tkmt {

namespace {
std::atomic<int> g_intervalMs{500};
// How often the watcher looks whether its task has ended, between the status polls: a
// phase ends with its task, not at the next poll.
constexpr int kEndCheckMs = 10;
}

QString percentText(const QString& prefix, int percentage) { return prefix + QString::number(percentage) + "%"; }

int TaskWatcher::intervalMs() { return g_intervalMs; }
void TaskWatcher::setIntervalMs(int ms) { g_intervalMs = ms; }

TaskWatcher::TaskWatcher(std::shared_ptr<dedar::ProgressManager> progress, QObject* parent)
    : QObject(parent), progress_(std::move(progress)) {
  connect(&statusTimer_, &QTimer::timeout, this, [this] {
    if (const auto current = progress_->getStatus()) {
      reported_ = true;
      emit status(*current);
    }
  });
  connect(&endTimer_, &QTimer::timeout, this, &TaskWatcher::check);
}

TaskWatcher::~TaskWatcher() {
  // Reached only when the owner goes before the task's end (the window closing): the
  // task has been aborted by then, so the join is short.
  if (joiner_.joinable()) joiner_.join();
}

void TaskWatcher::start() {
  if (const auto current = progress_->getStatus()) {
    reported_ = true;
    emit status(*current);
  }
  statusTimer_.start(ownIntervalMs_ > 0 ? ownIntervalMs_ : intervalMs());
  endTimer_.start(kEndCheckMs);
}

void TaskWatcher::check() {
  if (joining_) {
    if (!joined_) return;
    endTimer_.stop();
    if (joiner_.joinable()) joiner_.join();
    finished_ = true;
    TaskOutcome outcome = TaskOutcome::Failed;
    if (progress_->isAborted()) {
      outcome = TaskOutcome::Aborted;
    } else if (progress_->isDone()) {
      outcome = TaskOutcome::Done;
    }
    emit finished(outcome);
    return;
  }
  // A task that has not set its state yet has not started.
  if (!progress_->getState()) return;
  if (progress_->isRunning()) {
    // The first status as soon as the task is initialised, not one interval later.
    if (reported_) return;
    if (const auto current = progress_->getStatus()) {
      reported_ = true;
      emit status(*current);
    }
    return;
  }
  statusTimer_.stop();
  if (const auto current = progress_->getStatus()) emit status(*current);
  if (leaveThreads_) {
    joining_ = true;
    joined_ = true;
    return;
  }
  startJoin();
}

void TaskWatcher::startJoin() {
  joining_ = true;
  joiner_ = std::thread([progress = progress_, &joined = joined_] {
    progress->closeThreads();
    joined = true;
  });
}

std::shared_ptr<dedar::ProgressManager> startBackgroundTask(const std::string& name, std::function<void()> work) {
  auto progress = std::make_shared<dedar::ProgressManager>(nullptr, name);
  progress->setTarget(1);
  dedar::ProgressManager* task = progress.get();
  progress->startThread([task, work = std::move(work)] {
    work();
    task->addProgress(1);
  });
  return progress;
}

}  // namespace tkmt
