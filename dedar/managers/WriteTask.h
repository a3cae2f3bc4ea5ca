#pragma once
// A planned write as one task, the same for the command line and the window: the values
// before are saved, the registers written, the devices whose new settings need it
// rebooted, every written value read back, and the units renumbered. A status is true
// only once the device reads back the value written; command registers and the
// accounts, which never read back, keep the acknowledgement.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/ConfigProvider.h"
#include "dedar/DeviceManager.h"
#include "dedar/ProgressManager.h"
#include "dedar/managers/MultiReadWrite.h"
#include "dedar/managers/ResetManager.h"
#include "dedar/managers/WritePlan.h"

namespace dedar {

// What the task tells the run's journal as it goes, on the task's thread. Each may be empty.
struct WriteHooks {
  // Before the first value is sent: the values before are saved; stopped() turns true
  // once the task is aborted.
  std::function<void(const std::function<bool()>& stopped)> beforeWrite;
  // The devices about to be rebooted, in reboot order.
  std::function<void(const std::vector<DevicePtr>&)> rebooting;
  // What the devices acknowledged and what they read back afterwards (empty when the
  // read-back did not run).
  std::function<void(const MultiResult& acknowledged, const MultiResult& readBack)> written;
  // The renumbering's result per unit.
  std::function<void(const MultiResult& renumbered)> renumbered;
};

enum class WriteStage { Waiting, Saving, Writing, Rebooting, ReadingBack, Renumbering, Ended };

// Where the task is: the stage and how far the stage has got.
struct WriteTaskStatus {
  WriteStage stage = WriteStage::Waiting;
  int percentage = 0;
  int64_t progress = 0;
  int64_t target = 0;
};

struct WriteOutcome {
  // uid -> statuses of every planned row, verified; rows not reached have no data.
  MultiResult result;
  MultiResult acknowledged;  // the register write's own answers
  MultiResult readBack;      // what the devices held afterwards
  MultiResult renumbered;
  bool writeCompleted = false;  // the register write ran to its end (also when it had nothing to send)
  std::optional<std::string> renumberError;
};

class WriteTask {
 public:
  // The renumbering moves the bar in five steps of this size.
  static constexpr int kRenumberSteps = 5;

  WriteTask(const ConfigProvider* provider, DeviceManager& deviceManager, WritePlan plan,
            Clock& clock = Clock::system(), std::shared_ptr<EchoCheck> echo = nullptr);
  // Aborts a task still running and waits for its thread.
  ~WriteTask();
  WriteTask(const WriteTask&) = delete;
  WriteTask& operator=(const WriteTask&) = delete;

  // Set before the start. The devices to reboot after the write, in reboot order (none:
  // no reboot); the interfaces the renumbering loads again to check each stage.
  void setRebootList(std::vector<DevicePtr> devices) { rebootList_ = std::move(devices); }
  void setRenumberInterfaces(TargetMap interfaces) { interfaces_ = std::move(interfaces); }
  void setHooks(WriteHooks hooks) { hooks_ = std::move(hooks); }
  // Told of each stage as it begins, on the task's thread.
  void setStageListener(std::function<void(WriteStage)> listener) { stageListener_ = std::move(listener); }

  // The whole task on a watched thread of progress().
  void start();
  // The whole task, blocking.
  void run();
  // Stops at the next value; a renumbering under way still takes every moved unit to an
  // address of its own, but checks each stage once instead of retrying.
  void abort();

  // Its target is the bar's length: 100 for the register write, 100 for the
  // renumbering (200 with both); done once every stage has ended.
  const std::shared_ptr<ProgressManager>& progress() const { return progress_; }
  WriteTaskStatus status() const;
  // Complete once the progress has ended; before, what the task has got so far.
  WriteOutcome outcome() const;
  const WritePlan& plan() const { return plan_; }
  const std::vector<DevicePtr>& rebootList() const { return rebootList_; }

 private:
  // Waits for a stage's task while it runs, passing an abort on and showing its progress.
  bool follow(ProgressManager& stage, bool movesBar);
  bool stopped() const;
  void enter(WriteStage stage, std::shared_ptr<ProgressManager> stageProgress = nullptr);
  void write();
  void reboot();
  void readBack();
  void renumber();

  const ConfigProvider* provider_;
  DeviceManager& deviceManager_;
  const WritePlan plan_;
  Clock& clock_;
  std::shared_ptr<EchoCheck> echo_;
  std::vector<DevicePtr> rebootList_;
  TargetMap interfaces_;
  WriteHooks hooks_;
  std::function<void(WriteStage)> stageListener_;
  std::shared_ptr<ProgressManager> progress_;
  int64_t barBase_ = 0;  // where the current stage's share of the bar starts

  mutable std::mutex mutex_;  // what follows
  WriteStage stage_ = WriteStage::Waiting;
  std::shared_ptr<ProgressManager> stageProgress_;
  WriteOutcome outcome_;
};

}  // namespace dedar
