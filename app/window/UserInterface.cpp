#include "app/window/UserInterface.h"

#include <spdlog/spdlog.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QShortcut>
#include <QTabBar>
#include <QGuiApplication>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/dialogs/DFirmwareUpdate.h"
#include "app/dialogs/DNetworkScan.h"
#include "app/dialogs/DRead.h"
#include "app/dialogs/DReloadOptions.h"
#include "app/dialogs/DSettings.h"
#include "app/dialogs/DUnitRenumbering.h"
#include "app/dialogs/DWrite.h"
#include "app/startup/BlockedCloseFilter.h"
#include "app/graph/GraphHandler.h"
#include "app/settings/Settings.h"
#include "app/table/TableHandler.h"
#include "app/window/Branding.h"
#include "app/window/DeviceTasks.h"
#include "app/window/PackagedFirmware.h"
#include "app/window/ReportHandler.h"
#include "app/common/TKMTHelper.h"
#include "app/common/TaskWatcher.h"
#include "dedar/communication/StopScope.h"
#include "app/common/TaskWatcher.h"
#include "dedar/Helper.h"
#include "dedar/NetworkScanner.h"
#include "dedar/TargetsFile.h"

namespace tkmt {

namespace {

// Controls whose dialogs or views come in later versions; they stay disabled rather
// than pretend to work. None at present.
const QStringList kUnavailable = {};

const char* const kReloadIdle = "\u21bb";
const char* const kWaitForLoad = "Please wait for table load to finish and try again.";
const char* const kWaitForTask = "Please wait for the running task to finish and try again.";

// The most of a refusal's reason shown: it may quote a targets file.
constexpr int kMaxReasonChars = 300;

// The most devices a message names one by one.
constexpr size_t kMaxNamedDevices = 20;

}  // namespace

QString devicesNotAnsweringText(const QString& intro, const std::vector<dedar::DevicePtr>& devices) {
  QString text = intro + "\n";
  for (size_t n = 0; n < devices.size() && n < kMaxNamedDevices; ++n)
    text += "\n" + QString::fromStdString(devices[n]->getUid().value_or(devices[n]->ip()));
  if (devices.size() > kMaxNamedDevices) text += "\n... and " + QString::number(devices.size() - kMaxNamedDevices) + " more";
  return text;
}

UserInterface::UserInterface(Settings& settings, QWidget* parent) : QMainWindow(parent), settings_(settings) {
  setObjectName("MainWindow");
  const QSize formSize = loadForm(this, MainForm::kFile)->size();
  form_ = MainForm(this);
  const QString contact = "Contact " + brand().brand_name;
  form_.b_contact->setText(contact);
  form_.b_contact->setAccessibleName(contact);
  setWindowIcon(QIcon(brandResource("logo.png")));
  setAttribute(Qt::WA_QuitOnClose);

  deviceManager_ = std::make_unique<dedar::DeviceManager>(&settings_);
  graphHandler_ = new GraphHandler(this, form_, settings_, graphHooks(), this);
  tableHandler_ = new TableHandler(form_.device_table, form_.l_counter,
                                   *deviceManager_, settings_,
                                   {[this](bool state) { setSelectionButtons(state); }},
                                   this);
  tableHandler_->setPackagedFirmware(get_packaged_firmware_binaries(firmwareFolder(settings_)));
  deviceTasks_ = new DeviceTasks(*this);
  reportHandler_ = new ReportHandler(*this);
  connectButtons();
  setUpKeyboard();
  initGUI();
  fitToScreen(formSize);
  new BlockedCloseFilter(this, [this] { return takesBlockedClose(); });
}

void UserInterface::fitToScreen(const QSize& formSize) {
  // Without a window manager nothing else sizes the window: take the form's size, as
  // far as the screen allows, and never less than shows every control whole.
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QSize available = screen ? screen->availableSize() : formSize;
  setMinimumSize(minimumSizeHint().boundedTo(available));
  resize(openingSize(formSize, available, minimumSize()));
}

QSize UserInterface::openingSize(const QSize& formSize, const QSize& available, const QSize& minimum) {
  // On a large screen the form's size leaves the graph small: take most of the screen.
  const QSize share(available.width() * 4 / 5, available.height() * 4 / 5);
  return formSize.expandedTo(share).expandedTo(minimum).boundedTo(available);
}

UserInterface::~UserInterface() {
  // Workers may still hold the device list: stop them, and end the handlers (which
  // refer to the device manager) before the manager goes. A closed window has waited
  // for its tasks already; these joins only matter when it goes without a close.
  listAbort();
  graphAbort();
  tableHandler_->abort();
  deviceManager_->abort();
  for (const auto& renewal : renewals_) {
    if (const auto progress = renewal.lock()) progress->closeThreads();
  }
  delete firmwareDialog_;
  for (TaskWatcher* watcher : findChildren<TaskWatcher*>(QString(), Qt::FindDirectChildrenOnly)) delete watcher;
  delete reportHandler_;
  delete deviceTasks_;
  deviceTasks_ = nullptr;
  delete tableHandler_;
  delete graphHandler_;
}

GraphHandler::WindowHooks UserInterface::graphHooks() {
  GraphHandler::WindowHooks hooks;
  hooks.showInDeviceList = [this](const dedar::DevicePtr& device) {
    form_.show(MainTab::DeviceList);
    tableHandler_->selectDevice(device);
  };
  hooks.readFrom = [this](const GraphHandler::Devices& devices) { doRead(devices); };
  hooks.writeTo = [this](const GraphHandler::Devices& devices) { doWrite(devices); };
  hooks.FWUpdate = [this](const GraphHandler::Devices& devices) { doFWUpdate(devices); };
  hooks.restartCPU = [this](const GraphHandler::Devices& devices) { doReboot(devices); };
  hooks.regenerate = [this] {
    if (state_ != State::Idle) {
      TKMTHelper::popup(this, kWaitForLoad);
      return;
    }
    graphLoadGUI();
  };
  return hooks;
}

void UserInterface::connectButtons() {
  const auto onClick = [this](QAbstractButton* button, auto slot) {
    connect(button, &QAbstractButton::clicked, this, slot);
  };
  onClick(form_.b_scan_1, [this] { networkScan(); });
  onClick(form_.b_scan_2, [this] { networkScan(); });
  onClick(form_.b_add_device, [this] { addDevice(); });
  onClick(form_.b_list_viewoptions, [this] {
    // The refill would run beside the task under way.
    if (refuseWhileBusy()) return;
    if (tableHandler_->listViewOptions()) tableLoadGUI();
  });
  onClick(form_.b_list_read, [this] { doRead(); });
  onClick(form_.b_list_write, [this] { doWrite(); });
  onClick(form_.b_list_firmwareupdate, [this] { doFWUpdate(); });
  onClick(form_.b_list_reboot, [this] { doReboot(); });
  onClick(form_.b_list_locate, [this] { doLocate(); });
  onClick(form_.b_list_locate_reset, [this] { doLocateReset(); });
  onClick(form_.b_clear, [this] {
    // An update under way reloads its devices when it ends: a Clear meanwhile would
    // leave the window idle with the update still running.
    if (firmwareDialog_) return TKMTHelper::popup(this, kWaitForTask);
    reset();
  });
  onClick(form_.b_reload, [this] { reload(); });
  onClick(form_.b_settings, [this] { openSettings(); });
  onClick(form_.b_graph_abort, [this] { graphAbort(); });
  onClick(form_.b_list_abort, [this] { listAbort(); });
  onClick(form_.b_help_list, [this] { help(); });
  onClick(form_.b_help_graph, [this] { help(); });
  onClick(form_.b_generate_report, [this] { genReport(); });
  onClick(form_.b_contact, [this] { contactUs(); });
  onClick(form_.b_website, [this] { openWebsite(); });
}

void UserInterface::setUpKeyboard() {
  // The chain is set here, not in the form: naming the tab widget among a form's tab
  // stops makes Qt move the pages' controls behind the widget's own last child, which
  // cuts them out of the chain (Tab never reached a page). Tab goes along the tool row,
  // to the tab bar, then through the current page's row of buttons into its content.
  auto* tabs = form_.tab_bar;
  // The tab widget would be a second stop for its bar, after the pages' content (it
  // passes its policy on to the bar, which keeps its own).
  tabs->setFocusPolicy(Qt::NoFocus);
  tabs->tabBar()->setFocusPolicy(Qt::TabFocus);
  const MainForm& f = form_;
  // The bar of the two tabs stands for the tab widget.
  QWidget* const tabOrder[] = {
      f.b_scan_1, f.b_add_device, f.b_reload, f.b_clear, f.b_settings, f.b_generate_report, f.b_website,
      f.b_contact, tabs->tabBar(),
      // Topology
      f.b_graph_fit, f.b_graph_zoomin, f.b_graph_zoomout, f.b_graph_viewoptions, f.c_compact_mode, f.b_help_graph,
      f.b_graph_abort, f.b_scan_2, f.device_graph,
      // Device list
      f.b_list_viewoptions, f.b_list_read, f.b_list_write, f.b_list_firmwareupdate, f.b_list_reboot, f.b_list_locate,
      f.b_list_locate_reset, f.b_help_list, f.b_list_abort, f.device_table};
  QWidget* previous = nullptr;
  for (QWidget* next : tabOrder) {
    if (previous) QWidget::setTabOrder(previous, next);
    previous = next;
  }
  const auto switchTab = [tabs](int step) {
    tabs->setCurrentIndex((tabs->currentIndex() + step + tabs->count()) % tabs->count());
  };
  for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown)})
    connect(new QShortcut(keys, this), &QShortcut::activated, this, [switchTab] { switchTab(1); });
  for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
                                   QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
                                   QKeySequence(Qt::CTRL | Qt::Key_PageUp)})
    connect(new QShortcut(keys, this), &QShortcut::activated, this, [switchTab] { switchTab(-1); });
}

void UserInterface::initGUI() {
  showIdleCounter();
  form_.show(InterfacesPage::Start);
  form_.show(DeviceListPage::Start);
  form_.show(MainTab::Graph);
  setAppDataButtons(false);
  for (QWidget* control : findChildren<QWidget*>()) {
    if (isUnavailable(control)) control->setEnabled(false);
  }
}

bool UserInterface::isUnavailable(const QWidget* control) const { return kUnavailable.contains(control->objectName()); }

void UserInterface::showIdleCounter() {
  form_.l_counter
      ->setText("0 Device(s) selected\nTotal: " + QString::number(deviceManager_->devices().size()));
}

void UserInterface::reset() {
  // What the running task would still do, or what waits for it, concerns devices no
  // longer known.
  whenIdle_ = {};
  ++clears_;
  abandonTask();
  listAbort();
  graphAbort();
  // A reboot or locate would go on with devices no longer known.
  deviceTasks_->forget();
  deviceManager_->reset();
  tableHandler_->reset();
  graphHandler_->reset(true);
  // The rows stay until the next fill, but nothing on them can be acted on any more.
  form_.device_table->clearSelection();
  showIdleCounter();
  listLoadProgress_.reset();
  graphLoadProgress_.reset();
  // The firmware dialog still runs its update: the window stays with it.
  if (state_ != State::Closing && !firmwareDialog_) setState(State::Idle);
  form_.show(InterfacesPage::Start);
  form_.show(DeviceListPage::Start);
  form_.show(MainTab::Graph);
  setAppDataButtons(false);
}

void UserInterface::closeEvent(QCloseEvent* event) {
  if (state_ != State::Closing) {
    reset();
    setState(State::Closing);
    if (firmwareDialog_) firmwareDialog_->closeForWindow();
    if (abortTaskDialog_) abortTaskDialog_();
  }
  // The aborted tasks end on their own threads with the window's events flowing; the
  // window closes once the last has ended (abandonTask closes it again then). An update
  // whose last block went out still runs to its end.
  if (draining_ > 0 || firmwareDialog_ || taskDialog_) {
    event->ignore();
    return;
  }
  QStringList windows;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible()) windows << window->metaObject()->className();
  }
  spdlog::info("All clear, application should exit now. Last window to close (should be UserInterface): {}",
               windows.join(", ").toStdString());
  closed_ = true;
  event->accept();
}

void UserInterface::setSelectionButtons(bool state) {
  // While a task runs the selection may name devices that are being replaced or
  // rebooted: nothing may act on it until the task has ended.
  state = state && !tasksBlocked();
  for (QWidget* button : {form_.b_list_read, form_.b_list_write, form_.b_list_firmwareupdate, form_.b_list_locate,
                          form_.b_list_locate_reset, form_.b_list_reboot}) {
    if (!isUnavailable(button)) button->setEnabled(state);
  }
}

void UserInterface::setState(State state) {
  const bool wasUpdating = state_ == State::Updating;
  state_ = state;
  // While the firmware dialog runs (modal or waiting for its updates) nothing in the
  // tool row may start a scan, a load, a reload or a Clear.
  if (state == State::Updating) {
    for (QWidget* button : toolButtons()) button->setEnabled(false);
  } else if (wasUpdating) {
    for (QWidget* button : {form_.b_scan_1, form_.b_scan_2, form_.b_add_device}) button->setEnabled(true);
    setAppDataButtons(appDataShown_);
  }
  if (state == State::Idle) {
    refreshSelection();
    if (whenIdle_) {
      const auto next = std::move(whenIdle_);
      whenIdle_ = {};
      next();
    }
  } else {
    setSelectionButtons(false);
  }
}

void UserInterface::watchTask(std::shared_ptr<dedar::ProgressManager> progress,
                              std::function<void(const dedar::ProgressStatus&)> onStatus,
                              std::function<void(TaskOutcome)> onEnd, std::shared_ptr<void> owner,
                              bool leaveThreads) {
  // One task at a time: a second watch would start a second chain of callbacks.
  Q_ASSERT(!watcher_);
  if (watcher_) {
    spdlog::error("A task started while another was still watched; the earlier one is abandoned");
    abandonTask();
  }
  auto* watcher = new TaskWatcher(std::move(progress), this);
  watcher->keep(std::move(owner));
  if (leaveThreads) watcher->leaveThreads();
  watcher_ = watcher;
  if (onStatus) {
    onStatus(dedar::ProgressStatus{"run", 0, 0, 0});
    connect(watcher, &TaskWatcher::status, this, [onStatus](const dedar::ProgressStatus& status) { onStatus(status); });
  }
  connect(watcher, &TaskWatcher::finished, this, [this, watcher, onEnd](TaskOutcome outcome) {
    watcher->deleteLater();
    if (watcher_ == watcher) watcher_ = nullptr;
    onEnd(outcome);
  });
  watcher->start();
}

void UserInterface::abandonTask() {
  if (!watcher_) return;
  TaskWatcher* watcher = watcher_;
  watcher_ = nullptr;
  watcher->disconnect(this);
  ++draining_;
  connect(watcher, &TaskWatcher::finished, this, [this, watcher] {
    watcher->deleteLater();
    --draining_;
    closeWhenDrained();
  });
}

void UserInterface::closeWhenDrained() {
  if (state_ != State::Closing || closed_ || draining_ > 0 || firmwareDialog_ || taskDialog_) return;
  QTimer::singleShot(0, this, [this] {
    if (!closed_) close();
  });
}

void UserInterface::endTask(const Then& then, bool completed) {
  if (state_ == State::Closing) return;
  if (then) {
    then(completed);
  } else {
    setState(State::Idle);
  }
}

bool UserInterface::tasksBlocked() const { return state_ != State::Idle; }

bool UserInterface::refuseWhileBusy() {
  if (isLoading()) {
    TKMTHelper::popup(this, kWaitForLoad);
  } else if (tasksBlocked()) {
    TKMTHelper::popup(this, kWaitForTask);
  } else {
    return false;
  }
  return true;
}

// Runs the selection handling by hand, because the end of a task changes what the buttons may do
// without the table sending a selection signal.
void UserInterface::refreshSelection() {
  tableHandler_->itemSelectionChanged();
  if (tableHandler_->selectedDevices().empty()) showIdleCounter();
}

std::vector<QWidget*> UserInterface::toolButtons() const {
  return {form_.b_scan_1, form_.b_scan_2, form_.b_add_device, form_.b_clear, form_.b_reload};
}

void UserInterface::setAppDataButtons(bool state) {
  appDataShown_ = state;
  for (QWidget* button : {form_.b_clear, form_.b_generate_report, form_.b_reload}) button->setEnabled(state);
}

void UserInterface::listAbort() {
  // The pointer is empty when no load is under way. Aborting only asks the task to stop; the
  // method waiting on it sees the outcome and tidies up.
  if (listLoadProgress_) listLoadProgress_->abort();
  // The list tab's reboot and locate are its tasks too.
  deviceTasks_->abort();
}

void UserInterface::graphAbort() {
  if (graphLoadProgress_) graphLoadProgress_->abort();
}

void UserInterface::help() {
  TKMTHelper::popup(this,
                    "The progress bar may hang for up to 10s during databus scanning, this is normal behaviour.\n\n"
                    "If this is the only (Tessark Products) API operating on the network,\n"
                    "try decreasing the 'IPAPI yield time' in settings for faster reading speeds.\n\n"
                    "When operating on a slow network or when scan results vary too much, increase IPAPI, WEBAPI "
                    "and scan timeouts in the settings window.");
}

void UserInterface::openSettings() {
  DSettings dialog(settings_, deviceManager_.get(), this);
  dialog.exec();
}

void UserInterface::networkScan() { scanAndLoad(true); }
void UserInterface::addDevice() { scanAndLoad(false); }

void UserInterface::scanAndLoad(bool init) {
  // Loading is one task at a time: a second load would take over the first one's progress.
  if (isLoading()) {
    TKMTHelper::popup(this, kWaitForLoad);
    return;
  }
  DNetworkScan dialog(settings_, this);
  if (!init) dialog.setWindowTitle("Add devices");
  dialog.exec();
  const dedar::TargetMap& found = dialog.scan_result();
  if (found.empty()) return;
  // Addresses only: the connection parameters hold passwords and keys.
  std::vector<std::string> addresses;
  for (const auto& [address, params] : found) addresses.push_back(address);
  const std::string list = quotedList(addresses);
  if (init) {
    spdlog::info("NetworkScanner returned {}", list);
  } else {
    spdlog::info("NetworkScanner returned {} IP's: {}", addresses.size(), list);
  }
  // A reboot or locate under way ends first: the load then finds the units as they are.
  whenIdle([this, found, init] { loadAppData("ips", found, init); });
}

bool UserInterface::isLoading() const {
  return state_ == State::Scanning || state_ == State::Loading || state_ == State::Refilling ||
         state_ == State::Drawing || state_ == State::Renewing;
}

void UserInterface::whenIdle(std::function<void()> step) {
  if (state_ == State::Idle) return step();
  if ((state_ == State::Rebooting || state_ == State::Locating) && !whenIdle_) {
    whenIdle_ = std::move(step);
    return;
  }
  // One step waits at a time, and only for a reboot or locate.
  TKMTHelper::popup(this, isLoading() ? kWaitForLoad : kWaitForTask);
}

void UserInterface::loadTargetsFile(const QString& path) {
  if (refuseWhileBusy()) return;
  dedar::TargetMap targets;
  try {
    targets = dedar::Helper::organizeInterfaces(dedar::readTargetsFile(path.toStdString()));
  } catch (const std::invalid_argument& error) {
    // The reason may quote the file's own text: shown, but never at any length.
    QString reason = QString::fromStdString(error.what());
    if (reason.size() > kMaxReasonChars) reason = reason.left(kMaxReasonChars) + "...";
    TKMTHelper::popup(this, "Could not load the targets file " + path + ":\n" + reason +
                                "\n\nCorrect the file (the format of dedar -t) and start TKMT with it again, or use "
                                "\"Scan network\".");
    return;
  }
  dedar::SubnetRules rules;
  rules.dropSilentSubnets = true;
  auto expansion = std::make_shared<dedar::SubnetExpansion>(&settings_, std::move(targets), rules);
  setState(State::Scanning);
  scanSubnets(expansion, [this, expansion, path](bool completed) {
    if (!completed) return setState(State::Idle);
    const dedar::TargetMap found = expansion->finish();
    if (found.empty()) {
      setState(State::Idle);
      TKMTHelper::popup(this, "The targets file " + path + " names no device that answered. Use \"Scan network\".");
      return;
    }
    loadAppData("ips", found, true);
  });
}

void UserInterface::scanSubnets(std::shared_ptr<dedar::SubnetExpansion> expansion, Then then) {
  auto scanner = expansion->startNext();
  if (!scanner) {
    if (expansion->hasSubnets()) showGraphPage(InterfacesPage::Start);
    return then(true);
  }
  showGraphPage(InterfacesPage::Progress);
  // Both tabs' abort buttons stop it, and no other load starts meanwhile.
  listLoadProgress_ = graphLoadProgress_ = scanner->progress();
  const std::string subnet = expansion->subnet();
  watchTask(
      scanner->progress(),
      [this, subnet](const dedar::ProgressStatus& status) {
        showGraphProgress(percentText(QString::fromStdString("Scanning " + subnet + "... "), status.percentage),
                          status.percentage);
      },
      [this, scanner, expansion, then](TaskOutcome outcome) {
        listLoadProgress_.reset();
        graphLoadProgress_.reset();
        if (outcome != TaskOutcome::Done) {
          reset();
          return then(false);
        }
        expansion->takeResult(*scanner);
        scanSubnets(expansion, then);
      },
      scanner);
}

bool UserInterface::isRunning(const std::shared_ptr<dedar::ProgressManager>& progress) const {
  return progress && progress->isRunning();
}

void UserInterface::showListProgress(const QString& text, int percentage) {
  form_.l_progress_list->setText(text);
  form_.p_progress_list->setValue(percentage);
}

void UserInterface::showGraphProgress(const QString& text, int percentage) {
  form_.l_progress_interfaces->setText(text);
  form_.p_progress_interfaces->setValue(percentage);
}

void UserInterface::showGraphPage(InterfacesPage page) {
  form_.show(page);
}

// Gives the devices an action should work on. Without a list it is the table's selection. A list
// given by the caller may hold objects from before a reload, so each is exchanged for the
// manager's present object with the same uid. If A and B are passed and only B is still known, the
// result is the current B.
std::vector<dedar::DevicePtr> UserInterface::devicesOr(Devices devices) {
  if (!devices) return tableHandler_->getSelection();
  std::map<std::string, dedar::DevicePtr> known;
  for (const auto& device : deviceManager_->devices()) {
    // Devices without a uid cannot be matched and are left out. For a repeated uid, emplace keeps
    // the first device.
    if (const auto uid = device ? device->getUid() : std::nullopt) known.emplace(*uid, device);
  }
  std::vector<dedar::DevicePtr> current;
  for (const auto& device : *devices) {
    // A null device or one without a uid is handled like an unknown one and logged as "?".
    const auto uid = device ? device->getUid() : std::nullopt;
    const auto found = uid ? known.find(*uid) : known.end();
    if (found == known.end()) {
      spdlog::warn("Device {} is no longer known, left out", uid.value_or("?"));
      continue;
    }
    current.push_back(found->second);
  }
  return current;
}

void UserInterface::loadAppData(const QString& inputType, const dedar::TargetMap& inputData, bool init, Then then) {
  if (inputType != "ips") {
    spdlog::error("Unknown input type {}", inputType.toStdString());
    return endTask(then, false);
  }
  setState(State::Loading);
  deviceManager_->startLoadInterfaces(inputData);
  savedLogin_ = inputData;
  const auto progress = deviceManager_->progress();
  listLoadProgress_ = progress;
  form_.show(DeviceListPage::Progress);
  if (init) {
    graphLoadProgress_ = progress;
    showGraphPage(InterfacesPage::Progress);
  }
  watchTask(
      progress,
      [this, init](const dedar::ProgressStatus& status) {
        const QString text = percentText("Identifying devices, scanning rings... ", status.percentage) +
                             "\nEvaluated " + QString::number(status.progress) + "/" +
                             QString::number(status.target) + " devices";
        showListProgress(text, status.percentage);
        if (init) showGraphProgress(text, status.percentage);
      },
      [this, inputData, init, then](TaskOutcome outcome) { loadEnded(outcome, inputData, init, then); });
}

void UserInterface::loadEnded(TaskOutcome outcome, const dedar::TargetMap& inputData, bool init, const Then& then) {
  listLoadProgress_.reset();
  graphLoadProgress_.reset();
  if (outcome != TaskOutcome::Done) {
    spdlog::info("DeviceManager aborted or an error occured");
    // The fleet known before the load stays; only a window that knew nothing starts over.
    if (deviceManager_->devices().empty()) {
      reset();
    } else {
      showKnownDevices();
    }
    showIdleCounter();
    return endTask(then, false);
  }
  if (const auto result = deviceManager_->result()) return finishLoad(*result, inputData, init, then);
  showIdleCounter();
  endTask(then, false);
}

void UserInterface::showKnownDevices() {
  const bool rows = form_.device_table->rowCount() > 0;
  form_.show(rows ? DeviceListPage::Table : DeviceListPage::Start);
  showGraphPage(graphHandler_->hasGraph() ? InterfacesPage::Graph : InterfacesPage::Start);
}

QString UserInterface::loadProblems() const {
  QString text;
  for (const auto& failed : deviceManager_->failedInterfaces())
    text += "\n" + QString::fromStdString(failed.target) + ": " + QString::fromStdString(failed.message) + " (" +
            QString::fromStdString(failed.reason) + ")";
  for (const auto& missing : deviceManager_->missingUnits())
    text += "\n" + QString::fromStdString(missing.target) + ": the ring scan found " + QString::number(missing.found) +
            " of the " + QString::number(missing.expected) + " units the ring counts; the others did not answer";
  return text;
}

void UserInterface::finishLoad(const dedar::LoadResult& result, const dedar::TargetMap& inputData, bool init,
                               const Then& then) {
  const auto unknown = deviceManager_->unknownDevices();
  if (!unknown.empty()) {
    QString text = "The following devices could not be identified:\n";
    for (const auto& [ip, unit] : unknown) text += "\n" + QString::fromStdString(ip) + " unit " + QString::number(unit);
    TKMTHelper::popup(this, text);
    deviceManager_->clearUnknownDevices();
  }
  // Renumbered units: the same interfaces are loaded again, as a new load.
  if (!result.renumber.empty() && renumberUnits(result.renumber)) return loadAppData("ips", inputData, init, then);
  if (state_ == State::Closing) return;
  const QString problems = loadProblems();
  if (result.added > 0 || result.updated > 0) {
    spdlog::info("{} DeviceManager devices added/updated", result.added);
    if (!problems.isEmpty()) TKMTHelper::popup(this, "Some units could not be reached:\n" + problems);
    showIdleCounter();
    tableLoadGUI([this, then](bool tableRead) {
      graphLoadGUI([this, then, tableRead](bool drawn) {
        setAppDataButtons(true);
        showIdleCounter();
        endTask(then, tableRead && drawn);
      });
    });
    return;
  }
  TKMTHelper::popup(this,
                    "Could not identify any device, make sure the master device has API enabled in the "
                    "'interfaces' tab." +
                        (problems.isEmpty() ? QString() : "\n" + problems));
  const bool kept = !deviceManager_->devices().empty();
  if (kept) {
    form_.show(DeviceListPage::Table);
  } else {
    reset();
  }
  showIdleCounter();
  endTask(then, kept);
}

bool UserInterface::renumberUnits(const std::vector<std::pair<std::string, std::string>>& renumber) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::map<std::string, int64_t> highest;
  for (const auto& [key, hardwareId] : renumber) entries.emplace_back(key.substr(0, key.find('#')), hardwareId);
  for (const auto& bundle : dedar::bundleDevicesByCommunicator(deviceManager_->devices())) {
    const std::string& ip = bundle.front()->ip();
    if (std::none_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == ip; })) continue;
    for (const auto& device : bundle) highest[ip] = std::max<int64_t>(highest[ip], device->unitAddress().value_or(0));
  }
  DUnitRenumbering dialog(entries, highest, *deviceManager_, savedLogin_, settings_, this);
  if (!runTaskDialog(dialog, [&dialog] { dialog.abortTask(); })) return false;
  return !dialog.getResult().empty();
}

bool UserInterface::runTaskDialog(QDialog& dialog, std::function<void()> abortTask) {
  taskDialog_ = &dialog;
  abortTaskDialog_ = std::move(abortTask);
  dialog.exec();
  taskDialog_ = nullptr;
  abortTaskDialog_ = {};
  if (state_ != State::Closing) return true;
  closeWhenDrained();
  return false;
}

void UserInterface::tableLoadGUI(Then then) {
  if (isRunning(graphLoadProgress_)) {
    TKMTHelper::popup(this, "Please wait for graph generation to finish and try again.");
    // Refused: the task under way keeps the window's state.
    if (then) then(false);
    return;
  }
  setState(State::Refilling);
  const auto devices = deviceManager_->devices();
  // Devices already known to be silent were named when they fell silent.
  std::set<dedar::DevicePtr> answeredBefore;
  for (const auto& device : devices) {
    if (device && device->answering()) answeredBefore.insert(device);
  }
  tableHandler_->startTableDataPrepare(devices);
  form_.show(DeviceListPage::Progress);
  showGraphPage(InterfacesPage::Progress);
  const auto progress = tableHandler_->progress();
  listLoadProgress_ = progress;
  watchTask(
      progress,
      [this](const dedar::ProgressStatus& status) {
        const QString text = percentText("Reading data from devices... ", status.percentage);
        showListProgress(text, status.percentage);
        showGraphProgress(text, status.percentage);
      },
      [this, devices, answeredBefore, then](TaskOutcome outcome) {
        listLoadProgress_.reset();
        tableLoaded(outcome, devices, answeredBefore);
        endTask(then, outcome == TaskOutcome::Done);
      });
}

void UserInterface::tableLoaded(TaskOutcome outcome, const std::vector<dedar::DevicePtr>& devices,
                                const std::set<dedar::DevicePtr>& answeredBefore) {
  if (outcome == TaskOutcome::Done) {
    form_.p_progress_list->setValue(100);
    form_.p_progress_interfaces->setValue(100);
    spdlog::info("Table load done, filling...");
    form_.show(DeviceListPage::Table);
    showGraphPage(InterfacesPage::Graph);
    tableHandler_->tableDataFill();
    std::vector<dedar::DevicePtr> fellSilent;
    for (const auto& device : answeredBefore) {
      if (!device->answering()) fellSilent.push_back(device);
    }
    reportNotReached("The following devices did not answer the table's read:",
                     deviceTasks_->inListOrder(std::move(fellSilent)));
    return;
  }
  spdlog::info("TableHandler aborted or an error occured");
  showListProgress("TableHandler aborted or an error occured", 0);
  showGraphProgress("TableHandler aborted or an error occured", 0);
  // The rows of the last fill name their devices by uid; when the known devices are
  // others now (a load added some), the rows show those, from what is cached.
  if (!devices.empty() && !tableHandler_->rowsMatch(devices)) tableHandler_->fillFromCache(devices);
  if (form_.device_table->rowCount() > 0) form_.show(DeviceListPage::Table);
}

void UserInterface::graphLoadGUI(Then then) {
  if (isRunning(listLoadProgress_)) {
    TKMTHelper::popup(this, "Please wait for table load to finish and try again.");
    if (then) then(false);
    return;
  }
  setState(State::Drawing);
  graphHandler_->startGenerateGraph(deviceManager_->devices());
  showGraphPage(InterfacesPage::Progress);
  const auto progress = graphHandler_->progress();
  graphLoadProgress_ = progress;
  watchTask(
      progress,
      [this](const dedar::ProgressStatus& status) {
        showGraphProgress(percentText("Generating graph... ", status.percentage), status.percentage);
      },
      [this, then](TaskOutcome outcome) {
        graphLoadProgress_.reset();
        form_.p_progress_interfaces->setValue(100);
        if (outcome == TaskOutcome::Done) {
          spdlog::info("Graph load done");
          showGraphPage(InterfacesPage::Graph);
          graphHandler_->renderGraph();
        } else {
          spdlog::info("GraphGenerator aborted or an error occured");
          showGraphProgress("GraphGenerator aborted or an error occured", 0);
        }
        endTask(then, outcome == TaskOutcome::Done);
      });
}

void UserInterface::reload() {
  // Aborting a running load here would lose what it was adding.
  if (isLoading()) {
    TKMTHelper::popup(this, kWaitForLoad);
    return;
  }
  DReloadOptions dialog(this);
  dialog.setWindowTitle("Reload");
  dialog.exec();
  const auto choices = dialog.getResult();
  if (!choices) return;
  // A reboot or locate under way is stopped, and the reload runs once it has ended.
  if (state_ == State::Rebooting || state_ == State::Locating) deviceTasks_->abort();
  whenIdle([this, choices = *choices] { startReload(choices); });
}

void UserInterface::startReload(const ReloadChoices& choices) {
  spdlog::info("Reloading application data");
  auto* reloadButton = form_.b_reload;
  reloadButton->setEnabled(false);
  form_.b_clear->setEnabled(false);
  deviceManager_->abort();
  tableHandler_->abort();
  graphHandler_->abort();
  reloadButton->setText("...");
  listAbort();
  graphAbort();
  startReloadResetThread(choices.reset, choices.reload, choices.rescan, [this](bool completed) {
    const auto done = [this](bool) {
      form_.b_reload->setText(kReloadIdle);
      form_.b_reload->setEnabled(true);
      form_.b_clear->setEnabled(true);
      setState(State::Idle);
    };
    // An abort stops the whole reload: the table keeps what it showed of the devices kept.
    if (completed) return tableLoadGUI(done);
    showKnownDevices();
    done(false);
  });
}

void UserInterface::startReloadResetThread(bool reset, bool reload, bool rescan, Then then) {
  const auto devices = deviceManager_->devices();
  const auto rest = [this, devices, reload, rescan, then](bool renewed) {
    if (!renewed) return endTask(then, false);
    if (reload) {
      spdlog::info("Reset all device cache");
      for (const auto& device : devices) {
        if (device) device->clearAllCache();
      }
    }
    if (!rescan) return endTask(then, true);
    loadAppData("ips", knownInterfaces(), true, then);
  };
  if (!reset) return rest(true);
  renewConnections(dedar::bundleDevicesByCommunicator(devices), rest);
}

void UserInterface::renewConnections(const std::vector<std::vector<dedar::DevicePtr>>& bundles, Then then) {
  spdlog::info("Reset all interface connections");
  setState(State::Renewing);
  // Every interface at once: a silent one costs its connect time-out, and no more than
  // one such time-out in all.
  struct Queue {
    std::mutex mutex;
    std::deque<std::shared_ptr<dedar::Communicator>> left;
  };
  auto queue = std::make_shared<Queue>();
  for (const auto& bundle : bundles) queue->left.push_back(bundle.front()->communicator());
  auto progress = dedar::Helper::createProgressManager(&settings_, "ConnectionRenewal");
  progress->setTarget(static_cast<int64_t>(queue->left.size()));
  const auto workers = std::min<int64_t>(static_cast<int64_t>(queue->left.size()),
                                         std::max<int64_t>(1, settings_.getInt("max_threads")));
  // The workers hold the progress (and so their own threads): after an abort the window
  // does not wait for one that sits in a connect; the last worker to end takes it down.
  std::weak_ptr<dedar::ProgressManager> weak = progress;
  for (int64_t n = 0; n < workers; ++n) {
    progress->startThread([weak, queue] {
      const auto task = weak.lock();
      if (!task) return;
      for (;;) {
        std::shared_ptr<dedar::Communicator> communicator;
        {
          std::lock_guard<std::mutex> lock(queue->mutex);
          if (!task->isRunning() || queue->left.empty()) return;
          communicator = queue->left.front();
          queue->left.pop_front();
        }
        try {
          // An abort (a close) ends a connect or a connection test under way.
          dedar::StopScope stop([&task] { return !task->isRunning(); });
          communicator->initProtocols();
        } catch (const std::exception& error) {
          spdlog::error("Could not renew the connection to {}: {}", communicator->ip(), error.what());
        }
        task->addProgress(1);
      }
    });
  }
  listLoadProgress_ = progress;
  renewals_.erase(std::remove_if(renewals_.begin(), renewals_.end(), [](const auto& renewal) { return renewal.expired(); }),
                  renewals_.end());
  renewals_.push_back(progress);
  watchTask(
      progress,
      [this](const dedar::ProgressStatus& status) {
        showListProgress(percentText("Renewing the interface connections... ", status.percentage), status.percentage);
      },
      [this, then](TaskOutcome outcome) {
        listLoadProgress_.reset();
        if (outcome != TaskOutcome::Done) spdlog::info("Renewing the interface connections aborted");
        endTask(then, outcome == TaskOutcome::Done);
      },
      {}, true);
}

// Rebuilds a target map from the connections in use, one entry for each bundle that has connection
// parameters, so a rescan needs no input from the operator.
dedar::TargetMap UserInterface::knownInterfaces() const {
  dedar::TargetMap interfaces;
  for (const auto& bundle : dedar::bundleDevicesByCommunicator(deviceManager_->devices())) {
    const auto& first = bundle.front();
    if (auto params = first->communicator()->connectionParams()) interfaces[first->ip()] = *params;
  }
  return interfaces;
}

// Bundles what the write dialog needs from the window. The last two members are callbacks, so
// device order and known connections are worked out when the dialog asks and not when it opens.
// They capture the window, which must outlive the context.
WriteContext UserInterface::writeContext() {
  return WriteContext{*deviceManager_,
                      settings_,
                      deviceTasks_->rebootClock(),
                      deviceTasks_->echoCheck(),
                      [this](std::vector<dedar::DevicePtr> devices) { return deviceTasks_->inListOrder(std::move(devices)); },
                      [this] { return knownInterfaces(); }};
}

void UserInterface::doRead(Devices devices) {
  if (refuseWhileBusy()) return;
  DRead dialog(devicesOr(std::move(devices)), settings_, *deviceManager_, this);
  dialog.setWindowTitle("Read to file");
  setState(State::Reading);
  dialog.exec();
  if (state_ != State::Closing) setState(State::Idle);
}

void UserInterface::doWrite(Devices devices) {
  if (refuseWhileBusy()) return;
  const auto selected = devicesOr(std::move(devices));
  DWrite dialog(selected, writeContext(), this);
  dialog.setWindowTitle("Write from file");
  setState(State::Writing);
  if (!runTaskDialog(dialog, [&dialog] { dialog.abortTask(); })) return;
  setState(State::Idle);
  if (dialog.reloadRequested()) {
    // Renewed connections, every cache cleared and the devices loaded again: the table is
    // already filled afresh, a second refill would only repeat it.
    startReloadResetThread(true, true, true);
    return;
  }
  const auto result = dialog.getResult();
  if (!result) return;
  // Columns showing a written register are read again.
  std::set<std::string> written;
  for (const auto& [uid, entry] : *result) {
    for (const auto& [mnemonic, status] : entry.data.items()) written.insert(mnemonic);
  }
  for (const auto& reg : tableHandler_->deviceListRegisters()) {
    if (!written.count(reg.Mnemonic)) continue;
    for (const auto& device : selected) device->clearFromCache(reg.Mnemonic);
  }
  tableLoadGUI();
}

void UserInterface::doFWUpdate(Devices devices) {
  if (refuseWhileBusy()) return;
  openFirmwareDialog(devicesOr(std::move(devices)), std::nullopt, false);
}

void UserInterface::openFirmwareDialog(std::vector<dedar::DevicePtr> chosen, std::optional<dedar::Firmware> firmware,
                                       bool updated) {
  // Opened without a nested loop, and it ends its modality as soon as the operator
  // closes it: a window manager's close of this window is never held back by it.
  setState(State::Updating);
  auto* dialog = new DFirmwareUpdate(chosen, settings_, *deviceManager_,
                                     get_packaged_firmware_binaries(firmwareFolder(settings_)), this);
  firmwareDialog_ = dialog;
  if (firmwareDialogSetup_) firmwareDialogSetup_(*dialog);
  if (firmware) dialog->useFirmware(*firmware);
  const int clears = clears_;
  dialog->setOnEnded([this, dialog, updated, clears](bool accepted) {
    if (firmwareDialog_ == dialog) firmwareDialog_ = nullptr;
    dialog->deleteLater();
    if (state_ == State::Closing) return closeWhenDrained();
    // The devices it updated are no longer known: nothing to reload.
    if (clears != clears_) return setState(State::Idle);
    const bool anyUpdate = accepted || updated;
    // "Retry failed" opens the dialog again for the units that did not reach the target.
    if (dialog->retryRequested() && !dialog->retryDevices().empty())
      return openFirmwareDialog(dialog->retryDevices(), dialog->retryFirmware(), anyUpdate);
    if (!anyUpdate) return setState(State::Idle);
    startReloadResetThread(true, true, true);
  });
  dialog->open();
}

void UserInterface::doReboot(Devices devices) {
  // The busy test comes first here and in the two methods below, so the device list is not looked
  // up while a task may be changing it.
  if (!refuseWhileBusy()) deviceTasks_->doReboot(devicesOr(std::move(devices)));
}
void UserInterface::doLocate(Devices devices) {
  // The flag tells the two uses of doLocate apart: true starts locating, false resets it.
  if (!refuseWhileBusy()) deviceTasks_->doLocate(devicesOr(std::move(devices)), true);
}
void UserInterface::doLocateReset(Devices devices) {
  if (!refuseWhileBusy()) deviceTasks_->doLocate(devicesOr(std::move(devices)), false);
}

void UserInterface::reportNotReached(const QString& intro, const std::vector<dedar::DevicePtr>& devices) {
  tableHandler_->markNotAnswering();
  if (!devices.empty()) TKMTHelper::popup(this, devicesNotAnsweringText(intro, devices));
}

void UserInterface::genReport() { reportHandler_->genReport(); }
void UserInterface::openWebsite() { reportHandler_->openWebsite(); }
void UserInterface::contactUs() { reportHandler_->contactUs(); }
void UserInterface::check_version() { reportHandler_->check_version(); }

}  // namespace tkmt
