#pragma once
// The application's one main window: owns the device manager with every known device,
// the device table and the topology tab, and starts every task. Tasks run on library
// workers; the window polls their progress with events flowing, so abort buttons work
// while a task runs.
#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/FormLoader.h"
#include "app/forms/MainForm.h"
#include "app/dialogs/DWrite.h"
#include "app/graph/GraphHandler.h"
#include "dedar/ConnectionParams.h"
#include "dedar/DeviceManager.h"

class QLabel;
class QProgressBar;

namespace tkmt {

class Settings;
class TableHandler;
class DeviceTasks;
class ReportHandler;
class DFirmwareUpdate;

// intro, then one line per device (uid), at most twenty of them.
QString devicesNotAnsweringText(const QString& intro, const std::vector<dedar::DevicePtr>& devices);

class UserInterface : public QMainWindow {
 public:
  // No list means the devices selected in the table.
  using Devices = std::optional<std::vector<dedar::DevicePtr>>;

  explicit UserInterface(Settings& settings, QWidget* parent = nullptr);
  ~UserInterface() override;

  // The window's first size: the form's, or four fifths of a larger screen.
  static QSize openingSize(const QSize& formSize, const QSize& available, const QSize& minimum);

  // The widgets of the window's form.
  const MainForm& form() const { return form_; }
  Settings& settings() const { return settings_; }
  dedar::DeviceManager& deviceManager() { return *deviceManager_; }
  TableHandler& tableHandler() { return *tableHandler_; }
  GraphHandler& graphHandler() { return *graphHandler_; }
  DeviceTasks& deviceTasks() { return *deviceTasks_; }
  // The interface map of the most recent load.
  const dedar::TargetMap& savedLogin() const { return savedLogin_; }
  // Every interface of the known devices with its connection parameters.
  dedar::TargetMap knownInterfaces() const;
  // What the write dialog needs of this window.
  WriteContext writeContext();
  bool isRebooting() const { return isRebooting_; }
  // How many times the window was reset: a task that waited through one has lost its devices.
  int resets() const { return resets_; }
  // A reboot blocks every task on devices until it ends.
  void setRebooting(bool rebooting);
  // True while a load, refill, reload, reboot or locate runs: the tasks that act on the
  // selection wait.
  bool tasksBlocked() const;
  // Tells the operator to wait when tasksBlocked(); true then.
  bool refuseWhileBusy();
  // The counter and the selection buttons as the table's selection now is.
  void refreshSelection();

  void reset();
  void setSelectionButtons(bool state);
  void setAppDataButtons(bool state);
  void listAbort();
  void graphAbort();
  void help();
  void openSettings();
  // The scan dialog; what it finds is loaded with graph tracking (networkScan) or added
  // without it (addDevice), beside the devices already known.
  void networkScan();
  void addDevice();

  // The interfaces of a targets file (the format of dedar -t, secrets included), loaded
  // as a network scan's would be; its subnets ("10.1.2.*") are scanned first. A file that
  // cannot be used is reported, and nothing is loaded. Nothing is written back.
  void loadTargetsFile(const QString& path);
  // inputType "ips": loads an interface map; init also tracks the load on the graph tab.
  // True when the load ran to its end (not aborted, failed or cleared).
  bool loadAppData(const QString& inputType, const dedar::TargetMap& inputData, bool init);
  void tableLoadGUI();
  void graphLoadGUI();
  void reload();
  // True when every chosen step ran to its end; an abort or a clear stops the rest.
  bool startReloadResetThread(bool reset, bool reload, bool rescan);

  void doRead(Devices devices = std::nullopt);
  void doWrite(Devices devices = std::nullopt);
  void doFWUpdate(Devices devices = std::nullopt);
  // Tests: called with the firmware dialog before it runs.
  void setFirmwareDialogSetup(std::function<void(DFirmwareUpdate&)> setup) { firmwareDialogSetup_ = std::move(setup); }
  void doReboot(Devices devices = std::nullopt);
  void doLocate(Devices devices = std::nullopt);
  void doLocateReset(Devices devices = std::nullopt);

  void genReport();
  void openWebsite();
  void contactUs();
  // The update check, once, before the window is shown.
  void check_version();

  // Marks the rows of the devices that did not answer, and names the given devices.
  void reportNotReached(const QString& intro, const std::vector<dedar::DevicePtr>& devices);

  // "0 Device(s) selected" and the total, as after a load or a reset.
  void showIdleCounter();
  // The given devices, or the table's selection when none are given; given devices are
  // taken by uid from the devices known now, so a device replaced since the caller
  // looked (a rescan) is reached through its successor.
  std::vector<dedar::DevicePtr> devicesOr(Devices devices);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Marks a load, refill or reload as running for its scope.
  class BusyScope;
  void initGUI();
  void fitToScreen(const QSize& formSize);
  // The graph's context menu: the window's tasks for one device.
  GraphHandler::WindowHooks graphHooks();
  void connectButtons();
  void setUpKeyboard();
  // The controls of features this version does not have yet: kept disabled.
  bool isUnavailable(const QWidget* control) const;
  // The graph tab's pages; while there is no graph the tab keeps its start page.
  void showGraphPage(InterfacesPage page);
  // After an aborted load: the table and graph of the devices still known.
  void showKnownDevices();
  // Shows one status on a tab's progress page.
  void showListProgress(const QString& text, int percentage);
  void showGraphProgress(const QString& text, int percentage);
  bool isRunning(const std::shared_ptr<dedar::ProgressManager>& progress) const;
  // True when units were renumbered and the same interfaces are to be loaded again.
  bool finishLoad(const dedar::LoadResult& result);
  // Interfaces that gave no devices and rings with units missing, one line each, or empty.
  QString loadProblems() const;
  // The renumbering dialog for units reported by hardware id; true when it renumbered any.
  bool renumberUnits(const std::vector<std::pair<std::string, std::string>>& renumber);
  void scanAndLoad(bool init);
  // Sets up every interface's protocols again, all interfaces at once; false when aborted.
  bool renewConnections(const std::vector<std::vector<dedar::DevicePtr>>& bundles);
  // Replaces the subnet targets by the addresses found in them; false when aborted.
  bool scanSubnets(dedar::TargetMap& targets);

  Settings& settings_;
  MainForm form_;
  std::unique_ptr<dedar::DeviceManager> deviceManager_;
  std::shared_ptr<dedar::ProgressManager> listLoadProgress_;
  std::shared_ptr<dedar::ProgressManager> graphLoadProgress_;
  bool isRebooting_ = false;
  int busy_ = 0;  // loads, refills and reloads under way (they nest)
  int resets_ = 0;
  dedar::TargetMap savedLogin_;
  TableHandler* tableHandler_ = nullptr;
  GraphHandler* graphHandler_ = nullptr;
  DeviceTasks* deviceTasks_ = nullptr;
  ReportHandler* reportHandler_ = nullptr;
  std::function<void(DFirmwareUpdate&)> firmwareDialogSetup_;
  // Aborted renewals whose workers may still be connecting.
  std::vector<std::shared_ptr<dedar::ProgressManager>> renewals_;
};

}  // namespace tkmt
