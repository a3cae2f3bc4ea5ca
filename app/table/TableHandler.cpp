#include "app/table/TableHandler.h"

#include <spdlog/spdlog.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QUrl>
#include <algorithm>
#include <set>

#include "app/dialogs/DSelectRegisters.h"
#include "app/settings/Settings.h"
#include "app/common/AppPaths.h"
#include "app/common/TKMTHelper.h"
#include "dedar/Helper.h"
#include "dedar/managers/MultiReadWrite.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace tkmt {

namespace {

// The status column's items carry the icon; this paints it centred, like a label would,
// without a widget per row (thousands of rows stay fast to fill and sort).
class StatusIconDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QIcon icon = opt.icon;
    // With icon, text and decoration flag removed, the style draws just the cell's panel. Left in,
    // the icon would appear a second time at the style's own position.
    opt.icon = QIcon();
    opt.text.clear();
    opt.features &= ~QStyleOptionViewItem::HasDecoration;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);  // background and selection
    const QRect target = QStyle::alignedRect(opt.direction, Qt::AlignCenter, opt.decorationSize, option.rect);
    icon.paint(painter, target, Qt::AlignCenter);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // Leaves a margin of 4 pixels left and right and 2 above and below: a 16x16 decoration asks
    // for 24x20.
    return opt.decorationSize + QSize(8, 4);
  }
};

QString imagePath(const QString& name) { return QDir(applicationPath()).filePath("resources/images/" + name); }

std::vector<dedar::Register> defaultRegisters() { return dedar::mnemonicsToRegisters({"idfwvs", "idsnbr"}); }

}  // namespace

TableHandler::TableHandler(QTableWidget* table, QLabel* counter, dedar::DeviceManager& deviceManager,
                           Settings& settings, WindowHooks hooks, QObject* parent)
    : QObject(parent),
      table_(table),
      counter_(counter),
      deviceManager_(deviceManager),
      settings_(settings),
      hooks_(std::move(hooks)),
      presets_(settings),
      progress_(dedar::Helper::createProgressManager(&settings, "TableHandler", "run", "done", "abort", "error", true)),
      internalFW_(std::make_shared<const PackagedFirmware>()) {
  const std::string last = presets_.get_last_preset_used();
  if (last != "Default template") {
    if (const auto preset = presets_.getPreset(last)) deviceListRegisters_ = dedar::mnemonicsToRegisters(*preset);
  }
  // A view does not take ownership of its delegate, so the table is passed as parent and deletes
  // it.
  table_->setItemDelegateForColumn(STATUS_COLUMN, new StatusIconDelegate(table_));
  table_->viewport()->installEventFilter(this);
  connect(table_, &QTableWidget::itemSelectionChanged, this, &TableHandler::itemSelectionChanged);
  connect(table_->horizontalHeader(), &QHeaderView::sectionClicked, this, &TableHandler::headerClicked);
  connect(table_, &QTableWidget::itemDoubleClicked, this, &TableHandler::openWebInterface);
}

TableHandler::~TableHandler() {
  // The worker uses this object: stop it and wait.
  if (progress_->isRunning()) progress_->abort();
  progress_->closeThreads();
  for (auto& entry : earlier_) entry.first->closeThreads();
}

void TableHandler::setThreadLauncher(dedar::ProgressManager::ThreadLauncher launcher) {
  launcher_ = launcher;
  progress_->setThreadLauncher(std::move(launcher));
}

void TableHandler::renewProgress() {
  earlier_.erase(std::remove_if(earlier_.begin(), earlier_.end(),
                                [](auto& entry) {
                                  if (!*entry.second) return false;
                                  entry.first->closeThreads();  // returned: quick
                                  return true;
                                }),
                 earlier_.end());
  earlier_.emplace_back(progress_, returned_);
  progress_ = dedar::Helper::createProgressManager(&settings_, "TableHandler", "run", "done", "abort", "error", true);
  progress_->setThreadLauncher(launcher_);
  returned_ = std::make_shared<std::atomic<bool>>(true);
}

// The new map is built before the lock and then swapped in by pointer. A firmware check that
// already copied the old pointer keeps the old map alive until it ends.
void TableHandler::setPackagedFirmware(PackagedFirmware firmware) {
  auto shared = std::make_shared<const PackagedFirmware>(std::move(firmware));
  std::lock_guard<std::mutex> lock(mutex_);
  internalFW_ = std::move(shared);
}

bool TableHandler::eventFilter(QObject* watched, QEvent* event) {
  // The viewport has its new size by now, unlike the table in its own resize event.
  if (watched == table_->viewport() && event->type() == QEvent::Resize) resizeWrapper();
  // Passes the event on; returning true would keep the viewport from handling its own resize.
  return QObject::eventFilter(watched, event);
}

void TableHandler::resizeWrapper() { TKMTHelper::tableResize(table_, resizing_, true); }

void TableHandler::abort() {
  if (!progress_->isAborted() && !progress_->isError()) {
    spdlog::info("Aborting tableHandler");
    progress_->abort();
  } else {
    spdlog::info("Could not abort tableHandler: not running");
  }
  // Not joined here: a read may take a time-out to notice, and this runs on the window
  // thread. The next preparation or the destructor joins it; a stopped worker keeps nothing.
}

void TableHandler::reset() {
  abort();
  // The rows would name devices no longer known.
  table_->clearSelection();
  table_->setRowCount(0);
  currentSortCol_.reset();
  currentSortOrder_.reset();
  selectedDevices_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  tableData_.reset();
  deviceListRegisters_ = defaultRegisters();
}

void TableHandler::startTableDataPrepare(const std::vector<dedar::DevicePtr>& devices) {
  // One still running (a refill asked for during a refill) is stopped, and neither it nor
  // an aborted one is waited for here: a read may sit in a time-out, and this runs on the
  // window thread. Each preparation has its own progress.
  if (progress_->isRunning()) progress_->abort();
  renewProgress();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tableData_.reset();
  }
  progress_->setTarget(static_cast<int64_t>(devices.size()));
  *returned_ = false;
  progress_->startThread([this, devices, progress = progress_.get(), returned = returned_] {
    prepare(devices, *progress);
    *returned = true;
  });
}

void TableHandler::tableDataPrepare(const std::vector<dedar::DevicePtr>& devices) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tableData_.reset();
  }
  progress_->reset();
  progress_->setTarget(static_cast<int64_t>(devices.size()));
  prepare(devices, *progress_);
}

void TableHandler::setDeviceListRegisters(std::vector<dedar::Register> registers) {
  std::lock_guard<std::mutex> lock(mutex_);
  deviceListRegisters_ = std::move(registers);
}

void TableHandler::prepare(const std::vector<dedar::DevicePtr>& devices, dedar::ProgressManager& progress) {
  std::vector<dedar::Register> registers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    registers = deviceListRegisters_;
  }
  TableData table;
  tableHeader(registers, table.header, table.header_tooltips);
  std::vector<dedar::DevicePtr> shown;
  for (const auto& device : devices) {
    if (device) shown.push_back(device);
  }
  table.rows = static_cast<int>(shown.size());
  table.cols = static_cast<int>(table.header.size());
  progress.waitForInit();

  std::vector<std::string> mnemonics;
  for (const auto& reg : registers) mnemonics.push_back(reg.Mnemonic);
  dedar::MultiReadWrite reader(&settings_, shown);
  reader.startReadAll(mnemonics);
  reader.progress()->waitForInit();
  progress.addChildProgress(reader.progress());
  // An abort that came before the read was a child reaches it now.
  if (progress.isAborted() || progress.isError()) reader.progress()->abort();
  reader.progress()->closeThreads();  // waits for the read to end

  if (!reader.progress()->isDone()) {
    spdlog::warn("Could not read device data");
    if (reader.progress()->isAborted()) {
      progress.abort();
    } else {
      progress.abort(std::string("error"));
    }
    return;
  }
  const dedar::MultiResult result = reader.result();

  table.data.reserve(shown.size());
  for (size_t position = 0; position < devices.size(); ++position) {
    if (!progress.isRunning()) return;  // aborted: keep nothing
    const auto& device = devices[position];
    if (device) {
      const std::string key = device->getUid().value_or("");
      const auto found = result.find(key);
      const dedar::Json* data = found == result.end() ? nullptr : &found->second.data;
      table.data.push_back(makeRow(statusOf(device), kindText(device->devType(), device->isRingMaster()), device->ip(),
                                   device->unitAddress().value_or(0), data, registers));
    }
    progress.addProgress(1);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!progress.isRunning()) return;
    tableData_ = std::move(table);
  }
  progress.finish();
}

DeviceStatus TableHandler::statusOf(const dedar::DevicePtr& device) {
  const auto& communicator = device->communicator();
  const bool portal = device->devType() == "portal";
  // Decided first: the firmware check may be the device's last exchange.
  const bool hasProtocol = communicator && communicator->hasProtocol();
  const bool latest = !hasProtocol || deviceHasLatestFW(device);
  const auto protocols = communicator ? dedar::protocolNames(communicator->whichProtocols()) : std::vector<std::string>{};
  return deviceStatus(hasProtocol, device->answering(), protocols, portal, [latest] { return latest; });
}

// Answers true whenever no judgement is possible: for a portal, for a version that cannot be read
// and for one that belongs to no known generation.
bool TableHandler::deviceHasLatestFW(const dedar::DevicePtr& device) {
  if (device->devType() == "portal") return true;
  const auto version = device->readValue("idfwvs");
  if (!version || !dedar::Helper::firmwareToGeneration(*version)) return true;
  std::shared_ptr<const PackagedFirmware> packaged;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the pointer is copied under the lock. The build number is read from the device
    // afterwards, so a slow device does not block the window thread on the mutex.
    packaged = internalFW_;
  }
  return firmwareUpToDate(version, device->readValue("idfwbd"), false, *packaged);
}

// Loads each state's image on first use and keeps it. The returned reference stays valid because a
// std::map does not move its entries on insertion. icons_ has no lock, so call this from the
// window thread only.
const QIcon& TableHandler::statusIcon(StatusState state) {
  auto found = icons_.find(state);
  if (found == icons_.end()) found = icons_.emplace(state, QIcon(imagePath(statusImage(state)))).first;
  return found->second;
}

// Works on a copy, so the lock is not held while the widgets are built and the prepared table can
// be filled in again.
void TableHandler::tableDataFill() {
  std::optional<TableData> data;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    data = tableData_;
  }
  if (data) tableDataFill(*data);
}

void TableHandler::tableDataFill(const TableData& data) {
  // The operator's selection survives the refill for the devices still shown.
  std::set<std::string> selectedKeys;
  for (const QModelIndex& index : table_->selectionModel()->selectedRows()) selectedKeys.insert(rowKey(index.row()));
  selectedDevices_.clear();

  // The remembered sort follows its column by label; a label that is gone leaves the
  // index as it was.
  if (currentSortCol_ && *currentSortCol_ < table_->columnCount()) {
    const QTableWidgetItem* old = table_->horizontalHeaderItem(*currentSortCol_);
    const int found = data.header.indexOf(old ? old->text() : QString());
    if (found >= 0) currentSortCol_ = found;
  } else {
    currentSortCol_ = IP_COLUMN;
    currentSortOrder_ = Qt::AscendingOrder;
  }
  if (!currentSortOrder_) currentSortOrder_ = Qt::AscendingOrder;

  table_->setSortingEnabled(false);
  table_->setUpdatesEnabled(false);
  table_->clear();
  table_->setRowCount(0);
  table_->setColumnCount(data.cols);
  table_->setRowCount(data.rows);
  table_->setHorizontalHeaderLabels(data.header);
  for (int col = 0; col < data.cols && col < data.header_tooltips.size(); ++col) {
    QTableWidgetItem* item = table_->horizontalHeaderItem(col);
    if (!item) continue;
    item->setToolTip(data.header_tooltips[col]);
    // The status column shows no label; a screen reader says its tooltip instead.
    if (data.header[col].isEmpty()) item->setData(Qt::AccessibleTextRole, data.header_tooltips[col]);
  }

  int row = 0;
  for (const TableRow& entry : data.data) {
    if (row >= data.rows) break;
    auto* status = new QTableWidgetItem();
    status->setData(Qt::DecorationRole, statusIcon(entry.status.state));
    status->setData(Qt::ToolTipRole, entry.status.text);
    status->setData(Qt::AccessibleTextRole, entry.status.text);  // screen readers read no icon
    status->setData(Qt::UserRole, statusImage(entry.status.state));
    table_->setItem(row, STATUS_COLUMN, status);
    int col = 1;
    for (const QVariant& value : entry.cells) {
      auto* item = new QTableWidgetItem();
      item->setData(Qt::DisplayRole, value);
      table_->setItem(row, col++, item);
    }
    ++row;
  }
  table_->setUpdatesEnabled(true);

  table_->setSortingEnabled(true);
  resizeWrapper();
  table_->sortByColumn(*currentSortCol_, *currentSortOrder_);
  restoreSelection(selectedKeys);
}

bool TableHandler::rowsMatch(const std::vector<dedar::DevicePtr>& devices) const {
  std::set<std::string> known;
  for (const auto& device : devices) {
    if (device) known.insert(device->getUid().value_or(""));
  }
  if (static_cast<size_t>(table_->rowCount()) != known.size()) return false;
  for (int row = 0; row < table_->rowCount(); ++row) {
    if (!known.count(rowKey(row))) return false;
  }
  return true;
}

void TableHandler::fillFromCache(const std::vector<dedar::DevicePtr>& devices) {
  // Window thread, after a read that did not end: nothing here may reach a device. A row
  // shown before keeps its status; the others show what the connection and the last
  // exchange say, and the values the cache holds.
  std::map<std::string, DeviceStatus> shownStatus;
  for (int row = 0; row < table_->rowCount(); ++row) {
    const QTableWidgetItem* status = table_->item(row, STATUS_COLUMN);
    if (!status) continue;
    const QString image = status->data(Qt::UserRole).toString();
    for (StatusState state : {StatusState::Online, StatusState::Offline, StatusState::Warning, StatusState::NoIpapi,
                              StatusState::NoWebapi}) {
      if (statusImage(state) == image) shownStatus[rowKey(row)] = {state, status->data(Qt::ToolTipRole).toString()};
    }
  }
  TableData table;
  tableHeader(deviceListRegisters_, table.header, table.header_tooltips);
  table.cols = static_cast<int>(table.header.size());
  for (const auto& device : devices) {
    if (!device) continue;
    const std::string uid = device->getUid().value_or("");
    dedar::Json cached = dedar::Json::object();
    for (const auto& reg : deviceListRegisters_) {
      if (const auto value = device->cachedValue(reg.Group, reg.Mnemonic)) cached[reg.Mnemonic] = value->toJson();
    }
    const auto& communicator = device->communicator();
    const bool online = communicator && communicator->hasProtocol();
    const auto found = shownStatus.find(uid);
    DeviceStatus status = found != shownStatus.end() && device->answering()
                              ? found->second
                              : deviceStatus(online, device->answering(), {"IPAPI", "WEBAPI"}, true, [] { return true; });
    table.data.push_back(makeRow(status, kindText(device->devType(), device->assumeRingMaster()), device->ip(),
                                 device->unitAddress().value_or(0), &cached, deviceListRegisters_));
  }
  table.rows = static_cast<int>(table.data.size());
  tableDataFill(table);
}

void TableHandler::markNotAnswering() {
  const auto devices = devicesByUid();
  for (int row = 0; row < table_->rowCount(); ++row) {
    const auto found = devices.find(rowKey(row));
    QTableWidgetItem* status = table_->item(row, STATUS_COLUMN);
    if (found == devices.end() || found->second->answering() || !status) continue;
    const DeviceStatus silent{StatusState::Offline, kNotAnswering};
    status->setData(Qt::DecorationRole, statusIcon(silent.state));
    status->setData(Qt::ToolTipRole, silent.text);
    status->setData(Qt::AccessibleTextRole, silent.text);
    status->setData(Qt::UserRole, statusImage(silent.state));
  }
}

// Gathers all rows into one selection and applies it in a single call, so itemSelectionChanged
// does not run for every row. Each range spans all columns because selectedRows(), used by the
// next refill, reports only rows selected in full.
void TableHandler::restoreSelection(const std::set<std::string>& keys) {
  if (keys.empty()) return;
  const auto devices = devicesByUid();
  QItemSelection selection;
  for (int row = 0; row < table_->rowCount(); ++row) {
    const std::string key = rowKey(row);
    if (keys.count(key) && devices.count(key))
      selection.select(table_->model()->index(row, 0), table_->model()->index(row, table_->columnCount() - 1));
  }
  table_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// Joins the two cells as IP, "#", unit. The lookups compare this with getUid(), so both must keep
// the same form. A missing item counts as empty text.
std::string TableHandler::rowKey(int row) const {
  const QTableWidgetItem* ip = table_->item(row, IP_COLUMN);
  const QTableWidgetItem* unit = table_->item(row, UNIT_COLUMN);
  return ((ip ? ip->text() : QString()) + "#" + (unit ? unit->text() : QString())).toStdString();
}

TableHandler::DevicesByUid TableHandler::devicesByUid() const {
  DevicesByUid byUid;
  for (const auto& device : deviceManager_.devices()) {
    if (!device) continue;
    // Devices without a uid are left out, so their rows resolve to nothing. If two share a uid,
    // emplace keeps the first.
    if (const auto uid = device->getUid()) byUid.emplace(*uid, device);
  }
  return byUid;
}

dedar::DevicePtr TableHandler::deviceAt(int row, const DevicesByUid& devices) const {
  const std::string key = rowKey(row);
  const auto found = devices.find(key);
  if (found != devices.end()) return found->second;
  spdlog::warn("Could not find {} among the {} known devices", key, devices.size());
  return nullptr;
}

// Builds the map of all devices for a single row; for several rows, build it once and call
// deviceAt.
dedar::DevicePtr TableHandler::rowToDevice(int row) const { return deviceAt(row, devicesByUid()); }

// A null device, one without a uid or one that has no row leaves the current cell unchanged.
void TableHandler::selectDevice(const dedar::DevicePtr& device) {
  const auto uid = device ? device->getUid() : std::nullopt;
  if (!uid) return;
  for (int row = 0; row < table_->rowCount(); ++row) {
    if (rowKey(row) == *uid) {
      table_->setCurrentCell(row, STATUS_COLUMN);
      return;
    }
  }
}

void TableHandler::itemSelectionChanged() {
  const auto selection = getSelection();
  if (hooks_.setSelectionButtons) hooks_.setSelectionButtons(!selection.empty());
  selectedDevices_ = selection;
  // The total counts the manager's devices, not the rows, so the two can differ until the next
  // refill.
  counter_->setText(QString("%1 device(s) selected\nTotal: %2").arg(selection.size()).arg(deviceManager_.devices().size()));
}

// The model reports one index per cell, and seen reduces them to one per row: 3 full rows of 6
// columns give 18 indexes and at most 3 devices. Rows whose device is no longer known are left
// out.
std::vector<dedar::DevicePtr> TableHandler::getSelection() const {
  // One look-up table for the whole selection, not one search per row.
  const auto devices = devicesByUid();
  std::vector<bool> seen(static_cast<size_t>(table_->rowCount()), false);
  std::vector<dedar::DevicePtr> selection;
  for (const QModelIndex& index : table_->selectionModel()->selectedIndexes()) {
    const auto row = static_cast<size_t>(index.row());
    if (row >= seen.size() || seen[row]) continue;
    seen[row] = true;
    if (auto device = deviceAt(index.row(), devices)) selection.push_back(std::move(device));
  }
  return selection;
}

// Any cell can be double-clicked; the text decides, and one that does not parse as an IP is
// ignored. IPv6 needs brackets in a URL, as its colons would otherwise be taken for the port
// separator.
void TableHandler::openWebInterface(QTableWidgetItem* item) {
  if (!item) return;
  const QString text = item->text();
  const auto kind = dedar::Helper::parseIP(text.toStdString());
  if (!kind) return;
  const QString host = *kind == "IPv6" ? "[" + text + "]" : text;
  QDesktopServices::openUrl(QUrl("http://" + host + "/"));
}

bool TableHandler::listViewOptions() {
  // Reads the registers without the lock, which is sound here because only this thread writes them
  // and the worker merely copies.
  DSelectRegisters dialog(deviceListRegisters_, settings_, table_->window());
  dialog.setWindowTitle("Register selection");
  dialog.exec();
  if (!dialog.getResult()) return false;
  setDeviceListRegisters(*dialog.getResult());
  return true;
}

void TableHandler::headerClicked(int col) {
  // Qt has already flipped the header's sort indicator for this click and sorts by it;
  // remembering that order keeps a refill sorted as the operator sees it.
  currentSortCol_ = col;
  currentSortOrder_ = table_->horizontalHeader()->sortIndicatorOrder();
}

}  // namespace tkmt
