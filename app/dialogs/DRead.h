#pragma once
// Reading registers of the selected devices into a workbook: the register selection
// without its limit, then a save location, a read with progress and the export.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/dialogs/DSelectRegisters.h"
#include "dedar/DeviceManager.h"
#include "dedar/ProgressManager.h"

namespace tkmt {

// Made for one use; the caller owns it, runs it with exec() and ignores its result.
class DRead : public DSelectRegisters {
 public:
  using PathChooser = std::function<std::optional<QString>(QWidget* parent)>;

  DRead(std::vector<dedar::DevicePtr> devices, Settings& settings, dedar::DeviceManager& deviceManager,
        QWidget* parent);

  void apply() override;
  void cancel() override;

  // How the save location is asked; the application's save box unless a test replaces it.
  void setPathChooser(PathChooser chooser) { choosePath_ = std::move(chooser); }

 private:
  // The message shown when the dialog closes; none when a failed or aborted read keeps it open.
  std::optional<QString> readToFile(const std::optional<QString>& path);

  std::vector<dedar::DevicePtr> devices_;
  dedar::DeviceManager& deviceManager_;
  std::shared_ptr<dedar::ProgressManager> running_;
  PathChooser choosePath_;
};

}  // namespace tkmt
