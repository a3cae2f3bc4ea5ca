#pragma once
// The device table of the main window's list tab: one row per known device with its
// status, kind, IP, unit and the values of the shown registers. The values are read on
// a worker thread; the window polls progress() and calls tableDataFill once it is done.
// The handler also turns the selection into devices, keeps the operator's sort across
// refills and opens a device's web interface on a double click.
#include <QIcon>
#include <QLabel>
#include <QObject>
#include <QTableWidget>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/table/TableData.h"
#include "dedar/DeviceManager.h"
#include "dedar/Presets.h"
#include "dedar/ProgressManager.h"
#include "dedar/tkdm/Registers.h"

namespace tkmt {

class Settings;

class TableHandler : public QObject {
 public:
  struct WindowHooks {
    std::function<void(bool)> setSelectionButtons;  // the window's selection buttons
  };

  TableHandler(QTableWidget* table, QLabel* counter, dedar::DeviceManager& deviceManager, Settings& settings,
               WindowHooks hooks, QObject* parent = nullptr);
  ~TableHandler() override;

  // "TableHandler", with explicit finish: done only once the prepared table is kept.
  std::shared_ptr<dedar::ProgressManager> progress() const { return progress_; }
  void setPackagedFirmware(PackagedFirmware firmware);
  // Tests: how the preparations' workers are started.
  void setThreadLauncher(dedar::ProgressManager::ThreadLauncher launcher);

  void abort();
  void reset();

  // The target is set here, on the window thread, so that an abort right after the start
  // cannot be undone by the worker setting it.
  void startTableDataPrepare(const std::vector<dedar::DevicePtr>& devices);
  // Reads the shown registers from every device and prepares the rows; blocking (the
  // worker of startTableDataPrepare runs it).
  void tableDataPrepare(const std::vector<dedar::DevicePtr>& devices);
  // Window thread, after the preparation is done.
  void tableDataFill();
  void tableDataFill(const TableData& data);
  // Whether the rows list exactly these devices (by uid).
  bool rowsMatch(const std::vector<dedar::DevicePtr>& devices) const;
  // Rows for these devices from what is known without asking them: after a read that did
  // not end, so the table never lists fewer or other devices than are known.
  void fillFromCache(const std::vector<dedar::DevicePtr>& devices);
  // The rows of devices whose last exchange went unanswered show so, without a refill.
  void markNotAnswering();

  void resizeWrapper();
  void openWebInterface(QTableWidgetItem* item);
  dedar::DevicePtr rowToDevice(int row) const;
  void selectDevice(const dedar::DevicePtr& device);
  void itemSelectionChanged();
  std::vector<dedar::DevicePtr> getSelection() const;
  bool deviceHasLatestFW(const dedar::DevicePtr& device);
  // The register selection with the shown registers checked; true when it returned a
  // selection, which then becomes the shown registers (the caller refills the table).
  bool listViewOptions();
  void headerClicked(int col);
  const std::vector<dedar::Register>& deviceListRegisters() const { return deviceListRegisters_; }
  // The register columns of the next preparation (the register selection's result).
  void setDeviceListRegisters(std::vector<dedar::Register> registers);
  const std::vector<dedar::DevicePtr>& selectedDevices() const { return selectedDevices_; }
  std::optional<int> currentSortCol() const { return currentSortCol_; }
  std::optional<Qt::SortOrder> currentSortOrder() const { return currentSortOrder_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void prepare(const std::vector<dedar::DevicePtr>& devices, dedar::ProgressManager& progress);
  // A new progress for the next preparation; the current one, perhaps still ending after
  // an abort, is kept until its worker has returned.
  void renewProgress();
  std::string rowKey(int row) const;
  // Rows name their device by uid, resolved against the devices known now: a load that
  // reorders or replaces devices can never make a row act on another one.
  using DevicesByUid = std::map<std::string, dedar::DevicePtr>;
  DevicesByUid devicesByUid() const;
  dedar::DevicePtr deviceAt(int row, const DevicesByUid& devices) const;
  // Selects again the rows of these uids whose devices are still known.
  void restoreSelection(const std::set<std::string>& keys);
  DeviceStatus statusOf(const dedar::DevicePtr& device);
  const QIcon& statusIcon(StatusState state);

  QTableWidget* table_;
  QLabel* counter_;
  dedar::DeviceManager& deviceManager_;
  Settings& settings_;
  WindowHooks hooks_;
  dedar::Presets presets_;
  std::shared_ptr<dedar::ProgressManager> progress_;
  // Aborted preparations whose workers may still sit in a read, joined once they have
  // returned (or by the destructor); the flag says the worker has returned.
  std::vector<std::pair<std::shared_ptr<dedar::ProgressManager>, std::shared_ptr<std::atomic<bool>>>> earlier_;
  std::shared_ptr<std::atomic<bool>> returned_ = std::make_shared<std::atomic<bool>>(true);
  dedar::ProgressManager::ThreadLauncher launcher_ = dedar::ProgressManager::defaultLauncher();

  std::vector<dedar::DevicePtr> selectedDevices_;
  std::optional<int> currentSortCol_;
  std::optional<Qt::SortOrder> currentSortOrder_;
  bool resizing_ = false;
  std::map<StatusState, QIcon> icons_;

  // Shared with the worker: it copies the registers and publishes a finished preparation.
  mutable std::mutex mutex_;
  std::vector<dedar::Register> deviceListRegisters_;  // written on the window thread only
  std::optional<TableData> tableData_;
  std::shared_ptr<const PackagedFirmware> internalFW_;
};

}  // namespace tkmt
