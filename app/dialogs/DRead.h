#pragma once
// Reading registers of the selected devices into a workbook: the register selection
// without its limit, then a save location, a read with progress and the export.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/dialogs/DSelectRegisters.h"
#include "dedar/DeviceManager.h"
#include "app/common/TaskWatcher.h"
#include "dedar/ProgressManager.h"
#include "dedar/managers/MultiReadWrite.h"

namespace tkmt {

// Made for one use; the caller owns it, runs it with exec() and ignores its result. The
// read runs while the dialog stays open; a TaskWatcher reports its end.
class DRead : public DSelectRegisters {
 public:
  using PathChooser = std::function<std::optional<QString>(QWidget* parent)>;

  DRead(std::vector<dedar::DevicePtr> devices, Settings& settings, dedar::DeviceManager& deviceManager,
        QWidget* parent);

  void apply() override;
  void cancel() override;

  // How the save location is asked; the application's save box unless a test replaces it.
  void setPathChooser(PathChooser chooser) { choosePath_ = std::move(chooser); }
  // How the read starts its threads; tests put in one that fails.
  void setThreadLauncher(dedar::ProgressManager::ThreadLauncher launcher) { launcher_ = std::move(launcher); }
  // A read has started and not yet ended.
  bool isReading() const { return running_ != nullptr; }

 private:
  // Starts the read; a message when there is nothing to read.
  std::optional<QString> startRead(const std::optional<QString>& path);
  // The read has ended and its threads are joined: the export, then the dialog closes.
  void readEnded(TaskOutcome outcome, const dedar::MultiReadWrite& reader, const QString& path);

  std::vector<dedar::DevicePtr> devices_;
  dedar::DeviceManager& deviceManager_;
  std::shared_ptr<dedar::ProgressManager> running_;
  bool cancelled_ = false;
  PathChooser choosePath_;
  dedar::ProgressManager::ThreadLauncher launcher_;
};

}  // namespace tkmt
