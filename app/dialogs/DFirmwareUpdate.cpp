/*
 * Lets the operator choose firmware for a set of devices, shows per unit what would change, then
 * runs the update and journals how it ended. Until the start, plan_ is the state behind the table:
 * a new source or version rebuilds it in setSchemeFWVersion, a box edits it in place, and
 * updateOverview redraws from it. From the start on manager_ is set, the table becomes a progress
 * list fed by a timer, and plan edits stop. Closing waits until the update threads have ended, so
 * that the journal gets their final outcomes.
 */
#include "app/dialogs/DFirmwareUpdate.h"

#include "dedar/firmware/FirmwareUpdater.h"

#include <spdlog/spdlog.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSettings>
#include <QTableWidget>

#include <algorithm>

#include "app/settings/Settings.h"
#include "app/common/FormLoader.h"
#include "app/common/TKMTHelper.h"
#include "app/common/WindowJournal.h"
#include "dedar/Utf8.h"
#include "dedar/journal/JournaledWrite.h"
#include "dedar/firmware/FirmwareUpdateScheme.h"

namespace tkmt {

namespace {

const QString MSG_INCOMPATIBLE =
    "Some of the devices must be updated to firmware version 258 first. Portals or Classics cannot be updated.\n";
const QString MSG_OPTIONS =
    "Make sure you have a recent version of this tool for the latest firmware files.\n\nThere are two update "
    "options:\n- A broadcast updates all devices in ring.\n- Select single PDU in device list, click firmware update "
    "menu & disable broadcast.\n";
const QString MSG_NOTHING_DELIVERED = "No firmware is delivered with this tool: choose From a file.";
const QString MSG_WAITING = "Waiting for running updates to finish...";
const QString MSG_HELP =
    "Yellow rows represent devices that are not in your selection. The devices in these rows will be upgraded because "
    "they are part of the same ring as one or more selected devices. Only hybrid devices that are not behind a portal "
    "can be updated individually by unchecking the 'broadcast' checkbox. (slow, not recommended for more than 1 "
    "device)\n\nRed rows represent devices that will not be upgraded to the selected firmware version due to "
    "incompatibility.\n(Note that versions 200->205 need to be updated to 206 before trying to update to another "
    "version)\nA portal cannot be upgraded using this tool, in order to update the firmware on devices behind a "
    "portal, select one or more of those devices.";

const QColor kCollateral(215, 215, 150, 100);
const QColor kIncompatible(230, 75, 75, 100);
const QColor kSeparator(0, 0, 0, 50);
const QColor kNewer(0, 100, 0);
const QColor kOlder(200, 0, 0);
// Set on the column 1 item of each device row: true when the row cannot be updated as the plan
// stands. updateOverview reads it to enable the Update button and checkBoxStateChanged to skip the
// row.
constexpr int kLockedRole = Qt::UserRole + 1;

// The whole number that follows the first marker, or none.
std::optional<long> numberAfter(const QString& text, const QString& marker) {
  // With the marker "_PL", "x_PL12b" gives 12: the digits end at the first other character. A
  // marker with no digit behind it, or a number too large for long, fails the conversion and also
  // gives none.
  const int at = text.indexOf(marker);
  if (at < 0) return std::nullopt;
  QString digits;
  for (int n = at + marker.size(); n < text.size() && text[n].isDigit(); ++n) digits += text[n];
  bool ok = false;
  const long number = digits.toLong(&ok);
  return ok ? std::optional<long>(number) : std::nullopt;
}

// The cell has no owner until setItem hands it to a table.
QTableWidgetItem* item(const QString& text, Qt::Alignment alignment) {
  auto* cell = new QTableWidgetItem(text);
  cell->setTextAlignment(alignment);
  return cell;
}

// A cell widget does not take an item's background, so its colour goes through a style sheet:
// kCollateral becomes "background-color: rgba(215, 215, 150, 100);".
QString colourStyle(const QColor& colour) {
  return QString("background-color: rgba(%1, %2, %3, %4);")
      .arg(colour.red())
      .arg(colour.green())
      .arg(colour.blue())
      .arg(colour.alpha());
}

}  // namespace

DFirmwareUpdate::DFirmwareUpdate(std::vector<dedar::DevicePtr> devices, Settings& settings,
                                 dedar::DeviceManager& deviceManager, const Packaged& packaged, QWidget* parent)
    : QDialog(parent),
      devices_(std::move(devices)),
      settings_(settings),
      deviceManager_(deviceManager),
      packaged_(packaged),
      chooseFile_([](QWidget* owner, const QString& startDir) -> std::optional<QString> {
        auto chosen = TKMTHelper::selectFile(owner, "bin", startDir);
        if (!chosen) return std::nullopt;
        return chosen->first;
      }),
      makeManager_([](Settings& store) { return std::make_unique<dedar::FirmwareUpdateManager>(&store); }) {
  loadForm(this, FirmwareUpdateForm::kFile);
  form_ = FirmwareUpdateForm(this);
  table_ = form_.t_overview;
  table_->verticalHeader()->setMinimumSectionSize(1);  // the separator rows
  // Acts only while the table itself has the focus, which the boxes never take from it.
  auto* toggle = new QShortcut(Qt::Key_Space, table_, nullptr, nullptr, Qt::WidgetShortcut);
  connect(toggle, &QShortcut::activated, this, [this] {
    QCheckBox* box = rowCheckBox(table_->currentRow());
    if (box && box->isEnabled()) box->click();
  });
  auto* picker = form_.c_version_picker;
  // The picker is filled before its signal is connected, so no entry added here triggers a
  // rebuild. The latest entry must stay at index 0: setSchemeFWVersion and endJournal recognise it
  // by that index.
  picker->addItem(LATEST_ENTRY);
  for (const char* generation : {"classic", "hybrid"}) {
    for (const auto& firmware : packaged_[generation])
      picker->addItem(QString::number(firmware.version) + "_" + QString::fromStdString(firmware.extra));
  }
  picker->setCurrentIndex(0);
  setSchemeFWVersion();
  updateOverview();

  connect(form_.b_browse, &QPushButton::clicked, this, [this] { selectFirmware(); });
  // The clicked signal, unlike toggled, does not come from setChecked, so code in this class can
  // move the mark without opening the file box or rebuilding the plan.
  connect(form_.r_internal, &QRadioButton::clicked, this, [this] { setFWSourceInternal(); });
  connect(form_.r_external, &QRadioButton::clicked, this, [this] { setFWSourceExternal(); });
  connect(picker, &QComboBox::currentTextChanged, this, [this](const QString& text) { internalSourceChanged(text); });
  connect(form_.b_cancel, &QPushButton::clicked, this, [this] { cancel(); });
  connect(form_.b_retry, &QPushButton::clicked, this, [this] {
    // Only notes the wish; the dialog closes the usual way, and retryDevices_ and retryFirmware_
    // hold what to repeat.
    retryRequested_ = true;
    closeDialog();
  });
  connect(form_.b_update, &QPushButton::clicked, this, [this] { startFirmwareUpdate(); });
  connect(form_.b_help, &QPushButton::clicked, this, [this] { helpPopup(); });
  form_.b_browse->setEnabled(false);
  picker->setEnabled(true);
  if (nothingDelivered()) {
    // The file box opens on the operator's Browse, not unasked with the dialog.
    source_ = "external";
    form_.r_external->setChecked(true);
    form_.r_internal->setEnabled(false);
    form_.b_browse->setEnabled(true);
    picker->setEnabled(false);
  }
  // Ten refreshes a second, running only from a started update until the dialog finishes.
  refresh_.setInterval(100);
  connect(&refresh_, &QTimer::timeout, this, [this] { refreshProgress(); });
}

DFirmwareUpdate::~DFirmwareUpdate() { refresh_.stop(); }

// Rebuilds each entry's picker text and compares: version 258 with extra "x_PL3" reads
// "258_x_PL3". Text that matches no packaged firmware gives none, which leaves selected_ empty,
// and with the internal source an empty selected_ means latest.
std::optional<dedar::Firmware> DFirmwareUpdate::packagedFor(const QString& text) const {
  for (const auto& [generation, list] : packaged_) {
    for (const auto& firmware : list) {
      if (QString::number(firmware.version) + "_" + QString::fromStdString(firmware.extra) == text) return firmware;
    }
  }
  return std::nullopt;
}

bool DFirmwareUpdate::nothingDelivered() const {
  // Also true when there are no generations at all.
  return std::all_of(packaged_.begin(), packaged_.end(), [](const auto& generation) { return generation.second.empty(); });
}

void DFirmwareUpdate::setSchemeFWVersion() {
  // Starts from a fresh plan, so broadcast choices made in the table before are dropped. Each
  // caller runs updateOverview afterwards to work out the scheme and redraw.
  plan_ = dedar::firmwarePlanFor(devices_);
  // Latest is decided per device, by the generation its running version belongs to, so one plan
  // can mix different files; a chosen firmware goes to every entry alike.
  const bool latest =
      source_ == "internal" && (form_.c_version_picker->currentIndex() == 0 || !selected_);
  for (auto& [ip, record] : plan_) {
    for (auto& entry : record.devices) {
      if (!latest) {
        entry.fw = selected_;
        continue;
      }
      // A device whose version cannot be read, or belongs to no known generation, is given no
      // firmware here.
      auto version = entry.device->readValue("idfwvs");
      auto generation = version ? dedar::Helper::firmwareToGeneration(*version) : std::nullopt;
      if (generation) entry.fw = dedar::Helper::latestFWVersion(packaged_[*generation]);
    }
  }
}

void DFirmwareUpdate::internalSourceChanged(const QString& text) {
  selected_ = packagedFor(text);
  setSchemeFWVersion();
  updateOverview();
}

void DFirmwareUpdate::setFWSourceInternal() {
  source_ = "internal";
  form_.b_browse->setEnabled(false);
  auto* picker = form_.c_version_picker;
  picker->setEnabled(true);
  // Goes through the picker's current text so that selected_ no longer holds an external file.
  internalSourceChanged(picker->currentText());
}

void DFirmwareUpdate::setFWSourceExternal() {
  source_ = "external";
  form_.b_browse->setEnabled(true);
  form_.c_version_picker->setEnabled(false);
  selectFirmware();
}

void DFirmwareUpdate::selectFirmware() {
  QSettings store;  // the platform's store: the folder is remembered across settings files
  // The folder last used, else home: an empty start folder would be the program's own.
  const QString last = store.value(DEFAULT_FW_DIR_KEY).toString();
  const QString startDir = !last.isEmpty() && QDir(last).exists() ? last : QDir::homePath();
  const std::optional<QString> path = chooseFile_(this, startDir);
  // Undoes the switch to an external file after a cancel or a refused file. With no packaged
  // firmware the external source stays, along with whatever was selected before.
  auto backToInternal = [this] {
    if (nothingDelivered()) return;  // there is nothing else to choose
    form_.r_internal->setChecked(true);
    setFWSourceInternal();
  };
  if (!path || path->isEmpty()) {
    backToInternal();
    return;
  }
  // Remembered before the file is checked: after a refused file the next Browse opens in the same
  // folder.
  store.setValue(DEFAULT_FW_DIR_KEY, QFileInfo(*path).absolutePath());
  auto firmware = dedar::Helper::parseFirmwareFile(path->toStdString());
  if (!firmware) {
    TKMTHelper::popup(this, "Could not open firmware file");
    backToInternal();
    return;
  }
  // A folder, a device or a FIFO named like an image is refused here, before the plan.
  try {
    // Splitting is only a trial here and the blocks are dropped. An image without blocks is thrown
    // as an error so that it ends in the same message as an unreadable one.
    if (dedar::FirmwareUpdater::splitBinFileIntoBlocks(firmware->path).blocks.empty())
      throw std::runtime_error(firmware->path + " is empty");
  } catch (const std::exception& error) {
    TKMTHelper::popup(this, "Could not open firmware file: " + QString::fromStdString(dedar::escapeControls(error.what())));
    backToInternal();
    return;
  }
  // Reached only after both checks, so a refused file gets into neither selected_ nor the plan.
  selected_ = firmware;
  showPath(form_.l_path, *path);
  setSchemeFWVersion();
  updateOverview();
}

// Null for separator rows, for row -1 (no current cell) and for the progress table, which has only
// four columns.
QCheckBox* DFirmwareUpdate::rowCheckBox(int row) const {
  QWidget* cell = table_->cellWidget(row, 5);
  return cell ? cell->findChild<QCheckBox*>() : nullptr;
}

void DFirmwareUpdate::addSeparatorRow() {
  const int row = table_->rowCount();
  table_->insertRow(row);
  // The empty text in column 0 matters: code that walks the rows takes an empty first cell to mean
  // the interface above still applies.
  for (int column = 0; column < 6; ++column) {
    auto* cell = item({}, Qt::AlignCenter);
    cell->setBackground(kSeparator);
    table_->setItem(row, column, cell);
  }
  // A height of 1 holds because the constructor lowered the header's minimum section size.
  table_->setRowHeight(row, 1);
}

void DFirmwareUpdate::addOverviewRow(const QString& ip, const dedar::FirmwarePlanEntry& entry) {
  const int row = table_->rowCount();
  table_->insertRow(row);
  auto& device = *entry.device;
  const auto current = device.readValue("idfwvs");
  // An unreadable current version counts as 0, as does a missing new firmware. So 0 against 258
  // shows as newer, and a row without firmware falls under the limit of 200 below and is fixed.
  const int64_t currentVersion = current ? current->toWhole().value_or(0) : 0;
  const int newVersion = entry.fw ? entry.fw->version : 0;
  const bool locked = entry.collateral || entry.incompatible;

  table_->setItem(row, 0, item(ip, Qt::AlignLeft | Qt::AlignVCenter));
  const QString kind = QString::fromStdString(device.className()).toUpper() + (entry.fast ? " (fast)" : "");
  auto* kindItem = item(kind, Qt::AlignLeft | Qt::AlignVCenter);
  table_->setItem(row, 1, kindItem);
  table_->setItem(row, 2, item(QString::number(device.unitAddress().value_or(0)), Qt::AlignCenter));
  table_->setItem(row, 3, item(QString::number(currentVersion), Qt::AlignCenter));
  auto* newItem = item(QString::number(newVersion), Qt::AlignCenter);
  table_->setItem(row, 4, newItem);

  auto* cell = new QWidget;
  auto* layout = new QHBoxLayout(cell);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setAlignment(Qt::AlignCenter);
  auto* box = new QCheckBox;
  // The table is one Tab stop: Space switches the box of the current row.
  box->setFocusPolicy(Qt::NoFocus);
  // Set before the signal is connected, so drawing the plan's own value does not count as a
  // change.
  box->setChecked(entry.broadcast.value_or(false));
  box->setAccessibleName("Broadcast to the ring of " + QString::fromStdString(device.getUid().value_or(device.ip())));
  layout->addWidget(box);
  table_->setCellWidget(row, 5, cell);

  std::optional<QColor> background;
  // Incompatible is tested last and so wins over collateral when an entry is both.
  if (entry.collateral) background = kCollateral;
  if (entry.incompatible && !nothingChosen()) background = kIncompatible;
  if (background) {
    // Column 0 stays uncoloured, as the address belongs to the whole group; column 5 holds a
    // widget and is coloured separately.
    for (int column = 1; column <= 4; ++column) table_->item(row, column)->setBackground(*background);
    cell->setAutoFillBackground(true);
    cell->setStyleSheet(colourStyle(*background));
  }

  if (!entry.incompatible && entry.fw) {
    std::optional<QColor> colour;
    if (newVersion > currentVersion) {
      colour = kNewer;
    } else if (newVersion < currentVersion) {
      colour = kOlder;
    } else {
      // Equal versions are settled by build number: 258 on both sides, with "PL10" on the device
      // and "_PL12" in the firmware's extra text, colours the new version green. Equal builds
      // leave it uncoloured.
      const auto build = device.readValue("idfwbd");
      const auto currentBuild = build && build->isText() ? numberAfter(QString::fromStdString(build->text()), "PL")
                                                          : std::nullopt;
      const auto newBuild = entry.fw ? numberAfter(QString::fromStdString(entry.fw->extra), "_PL") : std::nullopt;
      if (currentBuild && newBuild) {
        if (*newBuild > *currentBuild) colour = kNewer;
        if (*newBuild < *currentBuild) colour = kOlder;
      } else {
        spdlog::debug("Issue detected: no build number to compare for {} (current {}, new {})",
                      device.getUid().value_or(device.ip()), build ? build->toJson().dump() : "None",
                      entry.fw ? entry.fw->extra : "None");
      }
    }
    if (colour) newItem->setForeground(*colour);
  }

  // A row that merely cannot broadcast is not locked: its box is disabled below, yet it still
  // counts as updatable for the Update button.
  const bool fixed = locked || newVersion < 200;
  kindItem->setData(kLockedRole, fixed);
  if (fixed || entry.noBroadcast) {
    box->setEnabled(false);
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
  } else {
    // Queued: the rebuild it causes deletes this box.
    connect(box, &QCheckBox::stateChanged, this, [this] { checkBoxStateChanged(); }, Qt::QueuedConnection);
  }
}

// Recomputes the scheme in plan_ itself, then rebuilds all rows from it. The same plan_ comes back
// here after each box change, so the collaterals of the last pass are removed before the scheme is
// prepared anew. The rebuild deletes every check box, so callers must not hold on to row widgets
// across the call.
void DFirmwareUpdate::updateOverview() {
  dedar::FirmwareUpdateScheme scheme(deviceManager_);
  scheme.removeCollateralsFWUScheme(plan_);
  scheme.prepareFWUScheme(plan_);

  table_->setSortingEnabled(false);
  table_->clearContents();
  table_->setRowCount(0);
  bool anyIncompatible = false;
  bool anyOpen = false;
  for (const auto& [ip, record] : plan_) {
    bool first = true;
    for (const auto& entry : record.devices) {
      // Only the first row of an interface shows its address; checkBoxStateChanged and the
      // scrolling below depend on this to find where a group begins.
      addOverviewRow(first ? QString::fromStdString(ip) : QString(), entry);
      first = false;
      anyIncompatible = anyIncompatible || entry.incompatible;
      // Reads the row just added, so it has to come before the separator row.
      anyOpen = anyOpen || !table_->item(table_->rowCount() - 1, 1)->data(kLockedRole).toBool();
    }
    addSeparatorRow();
  }
  if (table_->rowCount() > 0) table_->removeRow(table_->rowCount() - 1);
  // Sorting stays off because the row order carries the grouping by interface.
  TKMTHelper::tableResize(table_, resizing_, false);

  if (keepInView_ && *keepInView_ < table_->rowCount()) {
    // Walks up from the changed row to the first row of its group, so that the address comes into
    // view: with a group starting at row 4, a box changed in row 6 scrolls to row 4. Ending at row
    // 0 causes no scroll.
    int row = *keepInView_;
    while (row > 0 && (!table_->item(row, 0) || table_->item(row, 0)->text().isEmpty())) --row;
    if (row > 0) table_->scrollToItem(table_->item(row, 0), QAbstractItemView::PositionAtCenter);
  }

  form_.b_update->setEnabled(anyOpen);
  // Rings that cannot take a broadcast say why, above the usual note.
  QString blocked;
  for (const auto& [ip, record] : plan_) {
    if (!record.note.empty()) blocked += QString::fromStdString(record.note) + "\n";
  }
  auto* note = form_.l_fw_message;
  note->setTextFormat(Qt::PlainText);
  // Ends here with its own note, so the ring notes and the compatibility note are left out.
  if (nothingChosen()) {
    note->setText(MSG_NOTHING_DELIVERED);
    note->setStyleSheet("color:black");
    return;
  }
  note->setText(blocked + (anyIncompatible ? MSG_INCOMPATIBLE : MSG_OPTIONS));
  note->setStyleSheet(anyIncompatible || !blocked.isEmpty() ? "color:red" : "color:black");
}

// Finds the changed box by comparing the open rows with the plan instead of being told which one
// it was. It can therefore also be called directly, as startFirmwareUpdate does, and has no effect
// when nothing differs.
void DFirmwareUpdate::checkBoxStateChanged() {
  if (manager_) return;  // the table shows progress now
  QString ip;
  for (int row = 0; row < table_->rowCount(); ++row) {
    if (auto* first = table_->item(row, 0); first && !first->text().isEmpty()) ip = first->text();
    QCheckBox* box = rowCheckBox(row);
    if (!box || table_->item(row, 1)->data(kLockedRole).toBool()) continue;
    auto interface = plan_.find(ip.toStdString());
    if (interface == plan_.end()) continue;
    // A missing unit address is shown as 0 and compared as 0, so such a device is still found.
    const int unit = table_->item(row, 2)->text().toInt();
    for (auto& entry : interface->second.devices) {
      if (entry.collateral || entry.device->unitAddress().value_or(0) != unit) continue;
      if (entry.broadcast.value_or(false) == box->isChecked()) break;
      entry.broadcast = box->isChecked();
      keepInView_ = row;
      // The rebuild replaces the rows this loop runs over, hence the return right after it.
      updateOverview();
      return;
    }
  }
}

void DFirmwareUpdate::startFirmwareUpdate() {
  if (manager_) return;
  // A box changed just now may not have reached the plan yet (that runs queued).
  checkBoxStateChanged();
  auto* update = form_.b_update;
  // Tested after the call above, because its rebuild may have disabled the button.
  if (!update->isEnabled()) return;
  // The filter works on a copy, so plan_ stays as the table showed it.
  dedar::FirmwarePlan filtered = plan_;
  dedar::FirmwareUpdateScheme(deviceManager_).filterFWUScheme(filtered);
  spdlog::info("Feeding update scheme into FirmwareUpdate: {}", dedar::firmwarePlanToJson(filtered).dump());
  std::vector<std::string> targets;
  for (const auto& [ip, interface] : filtered) targets.push_back(ip);
  // The journal run has to be open before the update starts; without it nothing is started.
  journal_ = beginWindowJournal(this, settings_, "firmware", targets);
  if (!journal_) return;
  journaledPlan_ = filtered;
  // Taken before the start, since the update changes the versions; endJournal needs them to work
  // out the outcomes.
  versionsBefore_ = dedar::firmwareVersionsBefore(filtered);
  auto manager = makeManager_(settings_);
  // A refused start closes the journal run again and leaves manager_ empty, so the dialog stays in
  // its planning state and Update can be pressed once more.
  if (!manager->startFirmwareUpgrade(filtered)) {
    journal_->end("finished");
    journal_.reset();
    return;
  }
  // From here on the checks of manager_ take effect: no second start, no plan edits from a queued
  // box signal, and cancel() aborts instead of just leaving.
  manager_ = std::move(manager);

  update->setEnabled(false);
  for (QRadioButton* source : {form_.r_internal, form_.r_external}) source->setEnabled(false);
  form_.c_version_picker->setEnabled(false);
  form_.l_path->setEnabled(false);
  // A new file now would rebuild a plan that is already running.
  form_.b_browse->setEnabled(false);
  // Makes finishClose end the dialog as accepted even after an abort, since devices may have
  // changed by then.
  devicesChanged_ = true;
  table_->scrollToTop();

  table_->clear();
  table_->setRowCount(0);
  table_->setSortingEnabled(false);
  table_->setColumnCount(4);
  table_->setHorizontalHeaderLabels({"IP(#unit)", "Target FW", "Status", "Progress"});
  for (int column = 0; column < 4; ++column)
    table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Stretch);
  // Fills the table at once rather than after the timer's first 100 ms.
  refreshProgress();
  refresh_.start();
}

// Besides drawing, each tick moves the ending along: the button becomes Close when no progress
// runs, the journal is closed once the threads have ended too, and a dialog waiting to close then
// finishes.
void DFirmwareUpdate::refreshProgress() {
  if (closing_ || !manager_) return;
  const auto lines = manager_->progressMap();
  table_->setRowCount(static_cast<int>(lines.size()));
  int row = 0;
  for (const auto& [label, line] : lines) {
    // Shows the part before the '@': "A@B" appears as "A", and a label without one appears whole.
    const QString id = QString::fromStdString(label.substr(0, label.find('@')));
    // Cells change only when their text does, so assistive tools keep their place.
    auto show = [this, row](int column, const QString& text, Qt::Alignment alignment) {
      if (auto* cell = table_->item(row, column)) {
        if (cell->text() != text) cell->setText(text);
      } else {
        table_->setItem(row, column, item(text, alignment));
      }
    };
    show(0, id, Qt::AlignLeft | Qt::AlignVCenter);
    show(1, QString::number(line.version), Qt::AlignCenter);
    show(2, QString::fromStdString(line.status), Qt::AlignCenter);
    // The bar and its label are built once per row and then only updated, like the text cells.
    auto* cell = table_->cellWidget(row, 3);
    if (!cell) {
      cell = new QWidget;
      auto* layout = new QHBoxLayout(cell);
      layout->setContentsMargins(5, 0, 5, 0);
      layout->setAlignment(Qt::AlignCenter);
      auto* bar = new QProgressBar;
      bar->setRange(0, 100);
      bar->setTextVisible(false);
      layout->addWidget(bar);
      layout->addWidget(new QLabel);
      table_->setCellWidget(row, 3, cell);
    }
    auto* bar = cell->findChild<QProgressBar*>();
    bar->setValue(line.percentage);
    bar->setAccessibleName("Progress of " + id);
    cell->findChild<QLabel*>()->setText(QString::number(line.percentage) + "%");
    ++row;
  }
  table_->resizeRowsToContents();
  if (!closeButton_ && !manager_->isProgressRunning()) turnIntoClose();
  // Journaled as soon as every update has ended, not only when the dialog closes.
  if (!manager_->isProgressRunning()) endJournal();
  if (waitingToClose_ && manager_->threadsEnded()) finishClose();
}

// The button keeps its connection; closeButton_ is what makes cancel() close instead of abort. The
// flag also keeps refreshProgress from setting the text again over the waiting message.
void DFirmwareUpdate::turnIntoClose() {
  auto* button = form_.b_cancel;
  button->setText("Close");
  button->setAccessibleName("Close");
  button->setEnabled(true);
  button->setDefault(true);
  closeButton_ = true;
}

// Works in three stages: close when the button already says Close, leave at once when nothing was
// started, otherwise abort. An abort keeps the dialog open so that the operator can read how each
// update ended; a second press closes it.
void DFirmwareUpdate::cancel() {
  if (closeButton_) {
    closeDialog();
    return;
  }
  if (!manager_) {
    closing_ = true;
    // The base class's version is named on purpose: this class's own reject() calls cancel() and
    // would come back here.
    QDialog::reject();
    return;
  }
  auto* button = form_.b_cancel;
  button->setEnabled(false);
  aborted_ = true;
  manager_->abortAll();
  turnIntoClose();
  refreshProgress();
}

void DFirmwareUpdate::closeDialog() {
  if (waitingToClose_) return;
  // Updates that sent their last block run to their end after an abort; the lines keep
  // refreshing until then, so the operator sees how each one ended.
  if (manager_ && !manager_->threadsEnded()) {
    waitingToClose_ = true;
    auto* button = form_.b_cancel;
    button->setText(MSG_WAITING);
    button->setAccessibleName(MSG_WAITING);
    button->setEnabled(false);
    // No longer modal: Qt drops a window manager's close of a window that a modal dialog
    // blocks, and the operator's close of the main window must not be lost meanwhile.
    // refreshProgress ends the dialog once the updates have ended.
    if (isModal() || windowModality() != Qt::NonModal) {
      // Qt applies a changed modality only when the window is hidden and shown again.
      hide();
      setWindowModality(Qt::NonModal);
      show();
    }
    return;
  }
  finishClose();
}

void DFirmwareUpdate::finishClose() {
  // Cleared first, because refreshProgress calls finishClose while it is set and the two would
  // call each other without end. closing_ is set only after that last refresh, which it would
  // otherwise suppress.
  waitingToClose_ = false;
  refreshProgress();
  endJournal();
  closing_ = true;
  refresh_.stop();
  done(devicesChanged_ ? QDialog::Accepted : QDialog::Rejected);
}

// Aborts what still runs and goes straight on to closing, without the second press that cancel()
// needs. While threads are still at work it returns before the dialog has ended; done() then
// reports the end through onEnded_.
void DFirmwareUpdate::closeForWindow() {
  if (!manager_) return cancel();
  if (manager_->isProgressRunning()) {
    aborted_ = true;
    manager_->abortAll();
    turnIntoClose();
  }
  closeDialog();
}

void DFirmwareUpdate::done(int result) {
  QDialog::done(result);
  if (!onEnded_) return;
  // Moved out and cleared before the call, so it runs at most once, and the local function stays
  // alive even if the callback deletes the dialog.
  const auto onEnded = std::move(onEnded_);
  onEnded_ = {};
  onEnded(result == QDialog::Accepted);
}

// Writes the outcomes once: it does nothing until the threads have ended, as progress lines may
// still change, and nothing again after journal_ is reset. That lets refreshProgress and
// finishClose both call it without checking.
void DFirmwareUpdate::endJournal() {
  if (!journal_ || !manager_ || !manager_->threadsEnded()) return;
  const dedar::Json outcomes = dedar::firmwareOutcomes(journaledPlan_, manager_->progressMap(), versionsBefore_);
  // The plan's own devices: a window closing or clearing may have emptied the device
  // manager by now, and each record still names its unit's hardware id.
  dedar::journalFirmware(*journal_, outcomes, dedar::firmwareUpdatedDevices(journaledPlan_));
  journal_->end(aborted_ ? "aborted" : "finished");
  journal_.reset();
  // What a retry gives again: the units that did not reach the target.
  retryDevices_.clear();
  // With target 258, a unit at 206 afterwards is offered again and one at 258 is not; rows marked
  // "Not updated" are left out too. Devices are looked up by uid in the device manager, so one it
  // no longer holds is not offered.
  for (const auto& [uid, row] : outcomes.items()) {
    if (row["after"] == row["target"] || row.value("status", "") == "Not updated") continue;
    for (const auto& device : deviceManager_.devices()) {
      if (device->getUid() == uid) retryDevices_.push_back(device);
    }
  }
  const bool latest =
      source_ == "internal" && (form_.c_version_picker->currentIndex() == 0 || !selected_);
  // None records that latest was chosen, where there is no single firmware to name.
  retryFirmware_ = latest ? std::nullopt : selected_;
  form_.b_retry->setEnabled(!retryDevices_.empty());
}

// Selects a firmware that is already known, ending in the same state as a file chosen in
// selectFirmware, but without the file box and without changing the remembered folder.
void DFirmwareUpdate::useFirmware(const dedar::Firmware& firmware) {
  auto* external = form_.r_external;
  {
    const QSignalBlocker quiet(external);  // no file box: the file is known
    external->setChecked(true);
  }
  source_ = "external";
  form_.b_browse->setEnabled(true);
  form_.c_version_picker->setEnabled(false);
  selected_ = firmware;
  showPath(form_.l_path, QString::fromStdString(firmware.path));
  setSchemeFWVersion();
  updateOverview();
}

// Qt brings Escape and the window's close box here, so during an update they abort first instead
// of hiding the dialog.
void DFirmwareUpdate::reject() { cancel(); }

void DFirmwareUpdate::helpPopup() { TKMTHelper::popup(this, MSG_HELP); }

}  // namespace tkmt
