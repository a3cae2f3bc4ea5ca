#pragma once
// The application's one main window: owns the device manager with every known device,
// the device table and the topology tab, and starts every task. Tasks run on library
// workers; a TaskWatcher polls each one's progress and the window carries on when it has
// ended, so the window's own event loop keeps running (abort buttons, a close) meanwhile.
// One state of the window says which task runs and so what may start.
#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/common/FormLoader.h"
#include "app/common/TaskWatcher.h"
#include "app/forms/MainForm.h"
#include "app/dialogs/DReloadOptions.h"
#include "app/dialogs/DWrite.h"
#include "dedar/Helper.h"
#include "app/graph/GraphHandler.h"
#include "dedar/ConnectionParams.h"
#include "dedar/DeviceManager.h"
#include "dedar/NetworkScanner.h"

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
  // What the window is doing; only Idle lets a new task start.
  enum class State { Idle, Scanning, Loading, Refilling, Drawing, Renewing, Rebooting, Locating, Updating, Writing, Reading,
                     Closing };
  // Carries on after a task: true when it ran to its end (not aborted, failed or cleared).
  using Then = std::function<void(bool completed)>;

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
  bool isRebooting() const { return state_ == State::Rebooting; }
  State state() const { return state_; }
  bool isIdle() const { return state_ == State::Idle && draining_ == 0; }
  // Enters a task's state (Idle when it has ended) and sets the actions to match.
  void setState(State state);
  // Waits for a task without blocking: onStatus sees every poll's status, onEnd the
  // outcome once the task's threads are joined. One task is watched at a time; a Clear
  // or a close abandons it (aborted, its end is not acted on).
  // The progress bars start at 0 % with the task's own text. owner: what the task's
  // progress belongs to, kept until the threads are joined (see TaskWatcher::keep).
  void watchTask(std::shared_ptr<dedar::ProgressManager> progress,
                 std::function<void(const dedar::ProgressStatus&)> onStatus, std::function<void(TaskOutcome)> onEnd,
                 std::shared_ptr<void> owner = {}, bool leaveThreads = false);
  // True while any task runs: the tasks that act on the selection wait.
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
  // then learns whether the load ran to its end.
  void loadAppData(const QString& inputType, const dedar::TargetMap& inputData, bool init, Then then = {});
  void tableLoadGUI(Then then = {});
  void graphLoadGUI(Then then = {});
  void reload();
  // then learns whether every chosen step ran to its end; an abort or a clear stops the rest.
  void startReloadResetThread(bool reset, bool reload, bool rescan, Then then = {});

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
  void loadEnded(TaskOutcome outcome, const dedar::TargetMap& inputData, bool init, const Then& then);
  // After a load that was done: the messages, the renumbering, the refill; then as loadAppData.
  void finishLoad(const dedar::LoadResult& result, const dedar::TargetMap& inputData, bool init, const Then& then);
  void tableLoaded(TaskOutcome outcome, const std::vector<dedar::DevicePtr>& devices,
                   const std::set<dedar::DevicePtr>& answeredBefore);
  // Back to Idle (unless closing) and on with then.
  void endTask(const Then& then, bool completed);
  // Clear and close: the watched task's end is no longer acted on.
  void abandonTask();
  // Interfaces that gave no devices and rings with units missing, one line each, or empty.
  QString loadProblems() const;
  // The renumbering dialog for units reported by hardware id; true when it renumbered any.
  bool renumberUnits(const std::vector<std::pair<std::string, std::string>>& renumber);
  void scanAndLoad(bool init);
  // A load, refill, reload or graph runs: no other may start.
  bool isLoading() const;
  // Runs step now when idle, or once the reboot or locate under way has ended; else not.
  void whenIdle(std::function<void()> step);
  void startReload(const ReloadChoices& choices);
  // Sets up every interface's protocols again, all interfaces at once; then(false) when aborted.
  void renewConnections(const std::vector<std::vector<dedar::DevicePtr>>& bundles, Then then);
  // Scans the expansion's subnets one after another, then calls then (false: aborted or
  // failed).
  void scanSubnets(std::shared_ptr<dedar::SubnetExpansion> expansion, Then then);
  // Runs a modal dialog whose task a close of the window aborts (abortTask); false when
  // the window is closing by the time the dialog has ended (the close then goes on).
  bool runTaskDialog(QDialog& dialog, std::function<void()> abortTask);
  // A dialog with a task is open: a window manager's close, which Qt drops while a
  // modal dialog blocks the window, comes through anyway.
  bool takesBlockedClose() const { return taskDialog_ || firmwareDialog_; }
  // The firmware dialog, again for a retry; reloads once it has ended after an update.
  void openFirmwareDialog(std::vector<dedar::DevicePtr> chosen, std::optional<dedar::Firmware> firmware, bool updated);

  Settings& settings_;
  MainForm form_;
  std::unique_ptr<dedar::DeviceManager> deviceManager_;
  std::shared_ptr<dedar::ProgressManager> listLoadProgress_;
  std::shared_ptr<dedar::ProgressManager> graphLoadProgress_;
  State state_ = State::Idle;
  TaskWatcher* watcher_ = nullptr;  // of the task the window waits for
  int draining_ = 0;                // abandoned tasks whose threads are still ending
  DFirmwareUpdate* firmwareDialog_ = nullptr;
  QDialog* taskDialog_ = nullptr;  // the write or renumbering dialog while it runs
  std::function<void()> abortTaskDialog_;
  bool closed_ = false;
  std::function<void()> whenIdle_;
  int clears_ = 0;             // Clears so far: a task that ends after one acts on nothing
  bool appDataShown_ = false;  // Clear, report and reload apply to what is shown
  // Scan, add, Clear and reload: the tool row's actions on the fleet.
  std::vector<QWidget*> toolButtons() const;
  // Closes once nothing is left to wait for (after the last aborted task ended).
  void closeWhenDrained();
  dedar::TargetMap savedLogin_;
  TableHandler* tableHandler_ = nullptr;
  GraphHandler* graphHandler_ = nullptr;
  DeviceTasks* deviceTasks_ = nullptr;
  ReportHandler* reportHandler_ = nullptr;
  std::function<void(DFirmwareUpdate&)> firmwareDialogSetup_;
  // Renewals whose workers may still sit in a connect: the window waits for them only as
  // it goes, as the workers read the settings.
  std::vector<std::weak_ptr<dedar::ProgressManager>> renewals_;
};

}  // namespace tkmt
