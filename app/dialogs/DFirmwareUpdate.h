#pragma once
// The firmware update of the selected devices: the firmware (delivered with the tool or
// a file of the operator's), the update plan as an overview with its broadcast choices,
// then the update itself with one progress line per planned update.
#include <QDialog>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/forms/FirmwareUpdateForm.h"
#include "dedar/DeviceManager.h"
#include "dedar/firmware/FirmwarePlan.h"
#include "dedar/firmware/FirmwareUpdateManager.h"
#include "dedar/journal/Journal.h"

class QTableWidget;
class QCheckBox;

namespace tkmt {

class Settings;

// Made for one use; the caller owns it and opens it (open(), or exec()) and, when it ends
// accepted (an update was started), renews the connections and loads the devices again.
// Close ends the dialog's modality at once; while updates that sent their last block
// still run, the dialog stays on screen, not modal, and ends when they have.
class DFirmwareUpdate : public QDialog {
 public:
  static inline const QString DEFAULT_FW_DIR_KEY = "default_fw_dir";
  static inline const QString LATEST_ENTRY = "Latest version (for each individual device)";

  using Packaged = std::map<std::string, std::vector<dedar::Firmware>>;
  // Asks for a firmware file, starting in the given folder (empty: the platform's choice).
  using FileChooser = std::function<std::optional<QString>(QWidget* parent, const QString& startDir)>;
  using ManagerFactory = std::function<std::unique_ptr<dedar::FirmwareUpdateManager>(Settings& settings)>;

  DFirmwareUpdate(std::vector<dedar::DevicePtr> devices, Settings& settings, dedar::DeviceManager& deviceManager,
                  const Packaged& packaged, QWidget* parent);
  ~DFirmwareUpdate() override;

  // Tests replace the file box and the update manager (with its clock).
  void setFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
  void setManagerFactory(ManagerFactory factory) { makeManager_ = std::move(factory); }

  const dedar::FirmwarePlan& plan() const { return plan_; }
  // After "Retry failed": the units that did not reach the target version, and the
  // firmware to give them again (none: the latest packaged one, as before).
  const std::vector<dedar::DevicePtr>& retryDevices() const { return retryDevices_; }
  const std::optional<dedar::Firmware>& retryFirmware() const { return retryFirmware_; }
  bool retryRequested() const { return retryRequested_; }
  // A retry's dialog starts with the firmware of the run it repeats.
  void useFirmware(const dedar::Firmware& firmware);
  bool devicesChanged() const { return devicesChanged_; }
  const dedar::FirmwareUpdateManager* updateManager() const { return manager_.get(); }

  void setSchemeFWVersion();
  void internalSourceChanged(const QString& text);
  void setFWSourceInternal();
  void setFWSourceExternal();
  void selectFirmware();
  void updateOverview();
  void checkBoxStateChanged();
  void startFirmwareUpdate();
  void cancel();
  // The main window closes: aborts what runs and closes as soon as the updates have ended.
  void closeForWindow();
  // Called once, when the dialog has ended and its updates too; true when accepted.
  void setOnEnded(std::function<void(bool accepted)> onEnded) { onEnded_ = std::move(onEnded); }
  void done(int result) override;
  void helpPopup();

 protected:
  // Escape and the window's close button cancel.
  void reject() override;

 private:
  void refreshProgress();
  void turnIntoClose();
  void closeDialog();
  void finishClose();
  void addOverviewRow(const QString& ip, const dedar::FirmwarePlanEntry& entry);
  void addSeparatorRow();
  QCheckBox* rowCheckBox(int row) const;
  // The packaged firmware behind a picker text; none for the first entry.
  std::optional<dedar::Firmware> packagedFor(const QString& text) const;
  // No firmware file came with this tool: only a file of the operator's own can be installed.
  bool nothingDelivered() const;
  // Nothing delivered and no file chosen yet: no row is incompatible, there is nothing to install.
  bool nothingChosen() const { return nothingDelivered() && !selected_; }

  std::vector<dedar::DevicePtr> devices_;
  Settings& settings_;
  dedar::DeviceManager& deviceManager_;
  Packaged packaged_;
  QString source_ = "internal";
  std::optional<dedar::Firmware> selected_;
  dedar::FirmwarePlan plan_;
  std::unique_ptr<dedar::FirmwareUpdateManager> manager_;
  // The update's journal: each device's outcome once every updater has ended.
  std::unique_ptr<dedar::JournalRun> journal_;
  dedar::FirmwarePlan journaledPlan_;
  dedar::OrderedMap<dedar::Json> versionsBefore_;
  bool aborted_ = false;
  std::vector<dedar::DevicePtr> retryDevices_;
  std::optional<dedar::Firmware> retryFirmware_;
  bool retryRequested_ = false;
  void endJournal();
  bool devicesChanged_ = false;
  bool closing_ = false;
  bool closeButton_ = false;
  bool waitingToClose_ = false;
  bool resizing_ = false;
  std::optional<int> keepInView_;
  QTimer refresh_;
  FirmwareUpdateForm form_;
  QTableWidget* table_;
  FileChooser chooseFile_;
  ManagerFactory makeManager_;
  std::function<void(bool)> onEnded_;
};

}  // namespace tkmt
