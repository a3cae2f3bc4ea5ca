#include "dedar/managers/WriteTask.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "dedar/Helper.h"
#include "dedar/managers/RenumberPDUs.h"

namespace dedar {

namespace {

// How often the task looks at the stage it waits for: an abort is passed on within this.
constexpr std::chrono::milliseconds kFollowInterval{20};
constexpr int64_t kStageBar = 100;

int64_t barLength(const WritePlan& plan) {
  const int64_t length = (plan.writesRegisters() ? kStageBar : 0) + (plan.renumber.empty() ? 0 : kStageBar);
  return length > 0 ? length : kStageBar;
}

// Each row keyed by where its device is now: a unit address written as a register
// moves the device to another uid.
WriteModel modelByCurrentUid(const WritePlan& plan) {
  WriteModel model;
  for (const auto& [uid, row] : plan.rows) model[row.device->getUid().value_or(uid)] = row.data;
  return model;
}

}  // namespace

WriteTask::WriteTask(const ConfigProvider* provider, DeviceManager& deviceManager, WritePlan plan, Clock& clock,
                     std::shared_ptr<EchoCheck> echo)
    : provider_(provider), deviceManager_(deviceManager), plan_(std::move(plan)), clock_(clock), echo_(std::move(echo)) {
  progress_ = Helper::createProgressManager(const_cast<ConfigProvider*>(provider_), "WriteTask", "run", "done",
                                            "abort", "error", true);
}

WriteTask::~WriteTask() {
  if (progress_->isRunning()) progress_->abort();
  progress_->closeThreads();
}

void WriteTask::start() {
  progress_->reset();
  progress_->setTarget(barLength(plan_));
  progress_->startThread([this] { run(); });
}

bool WriteTask::stopped() const { return progress_->isAborted() || progress_->isError(); }

void WriteTask::abort() {
  progress_->abort();
  std::shared_ptr<ProgressManager> stage;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stage = stageProgress_;
  }
  if (stage) stage->abort();
}

void WriteTask::run() {
  // Blocking callers have not started the progress yet.
  if (!progress_->getState()) progress_->setTarget(barLength(plan_));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = WriteOutcome{};
    for (const auto& [uid, row] : plan_.rows) outcome_.result[uid] = DeviceResult{row.device};
  }
  if (hooks_.beforeWrite && !stopped()) {
    enter(WriteStage::Saving);
    hooks_.beforeWrite([this] { return stopped(); });
  }
  write();
  bool completed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completed = outcome_.writeCompleted;
  }
  if (completed) reboot();
  readBack();
  if (hooks_.written) {
    const WriteOutcome now = outcome();
    hooks_.written(now.acknowledged, now.readBack);
  }
  if (completed) renumber();
  enter(WriteStage::Ended);
  if (stopped()) return;
  const auto status = progress_->getStatus();
  if (status) progress_->setProgress(status->target);
  progress_->finish();
}

void WriteTask::enter(WriteStage stage, std::shared_ptr<ProgressManager> stageProgress) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stage_ = stage;
    stageProgress_ = std::move(stageProgress);
  }
  if (stageListener_) stageListener_(stage);
}

bool WriteTask::follow(ProgressManager& stage, bool movesBar) {
  stage.waitForInit();
  while (stage.isRunning()) {
    if (stopped()) stage.abort();
    if (movesBar) {
      if (const auto status = stage.getStatus()) progress_->setProgress(barBase_ + status->percentage);
    }
    std::this_thread::sleep_for(kFollowInterval);
  }
  stage.closeThreads();
  return stage.isDone();
}

void WriteTask::write() {
  if (!plan_.writesRegisters()) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_.writeCompleted = !stopped();
    return;
  }
  if (stopped()) return;
  MultiReadWrite writer(provider_, plan_.devices());
  enter(WriteStage::Writing, writer.progress());
  writer.startWriteAll(plan_.model());
  const bool done = follow(*writer.progress(), true);
  MultiResult written = writer.result();
  makeOrdered(written);
  std::lock_guard<std::mutex> lock(mutex_);
  outcome_.writeCompleted = done;
  outcome_.acknowledged = written;
  process_result(outcome_.result, written, !plan_.renumber.empty(), true);
}

void WriteTask::reboot() {
  if (rebootList_.empty() || stopped()) return;
  if (hooks_.rebooting) hooks_.rebooting(rebootList_);
  ResetManager resetManager(provider_, rebootList_, clock_, echo_);
  enter(WriteStage::Rebooting, resetManager.progress());
  resetManager.startReboot(true);
  const bool done = follow(*resetManager.progress(), false);
  spdlog::info(done ? "ResetManager done" : "ResetManager aborted or an error occured");
}

void WriteTask::readBack() {
  if (!plan_.writesRegisters()) return;
  const WriteModel model = modelByCurrentUid(plan_);
  MultiResult readBack;
  // Stopped before: nothing was read back, so nothing acknowledged counts as applied.
  if (!stopped()) {
    MultiReadWrite reader(provider_, plan_.devices());
    enter(WriteStage::ReadingBack, reader.progress());
    reader.startReadBack(writtenValues(outcome().result, model));
    if (!follow(*reader.progress(), false)) spdlog::warn("Reading the written values back did not finish");
    readBack = reader.result();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  applyReadBack(outcome_.result, model, readBack);
  outcome_.readBack = std::move(readBack);
}

void WriteTask::renumber() {
  if (plan_.renumber.empty() || stopped()) return;
  std::vector<std::string> keys;
  for (const auto& [uid, row] : plan_.rows) keys.push_back(uid);
  barBase_ = plan_.writesRegisters() ? kStageBar : 0;
  progress_->setProgress(barBase_);
  enter(WriteStage::Renumbering);
  RenumberPDUs renumbering(plan_.renumber, keys, deviceManager_, interfaces_, clock_);
  renumbering.setStopCheck([this] { return stopped(); });
  const bool writesRegisters = plan_.writesRegisters();
  renumbering.setHandlers({[this](int step) { progress_->addProgress(step); },
                           [this, writesRegisters](const MultiResult& given) {
                             std::lock_guard<std::mutex> lock(mutex_);
                             outcome_.renumbered = given;
                             process_result(outcome_.result, given, true, writesRegisters);
                           },
                           [this](const std::string& error) {
                             std::lock_guard<std::mutex> lock(mutex_);
                             if (!error.empty()) outcome_.renumberError = error;
                           }});
  renumbering.run();
  if (hooks_.renumbered) hooks_.renumbered(outcome().renumbered);
}

WriteTaskStatus WriteTask::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteTaskStatus status;
  status.stage = stage_;
  if (stageProgress_) {
    if (const auto current = stageProgress_->getStatus()) {
      status.percentage = current->percentage;
      status.progress = current->progress;
      status.target = current->target;
    }
  }
  return status;
}

WriteOutcome WriteTask::outcome() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcome_;
}

}  // namespace dedar
