#include "app/dialogs/DWrite.h"

#include <spdlog/spdlog.h>

#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <chrono>
#include <future>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QGuiApplication>
#include <QWindow>
#include <QTableWidget>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "app/dialogs/WriteWorkers.h"
#include "app/settings/Settings.h"
#include "app/common/FormLoader.h"
#include "app/forms/WriteResultForm.h"
#include "app/common/TKMTHelper.h"
#include "app/common/TaskPoller.h"
#include "app/common/WindowJournal.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/workbook/XLSXFile.h"

namespace tkmt {

namespace {

const QColor kRed(200, 0, 0);
const QColor kGreen(0, 200, 0);
const QColor kBlue(0, 0, 200);
constexpr int kLongestShownValue = 40;

// Items joined by ", ", with a line break after every `every`-th one (behind its
// separator, or behind the item when it is the last).
QString joinWithBreaks(const QStringList& items, int every) {
  if (items.isEmpty()) return "-";
  QString text;
  for (int n = 0; n < items.size(); ++n) {
    text += items[n];
    const bool last = n + 1 == items.size();
    if (!last) text += ", ";
    if ((n + 1) % every == 0 && !last) text += "\n";
  }
  return text;
}

QString shortText(const dedar::Value& value) {
  QString text;
  if (value.isList()) {
    QStringList channels;
    for (const auto& channel : value.list()) channels << QString::fromStdString(channel.toText().value_or(""));
    text = channels.join("/");
  } else {
    text = QString::fromStdString(value.toText().value_or(""));
  }
  if (text.isEmpty()) return "empty";
  if (text.size() > kLongestShownValue) text = text.left(kLongestShownValue - 1) + "\u2026";
  return text;
}

// "Name (current → new)", "Name (unchanged)"; secrets never show a value.
QString changeText(const dedar::PlannedChange& change) {
  const dedar::Register* reg = dedar::registerLookup(change.mnemonic);
  const QString name = QString::fromStdString(reg ? reg->Name : change.mnemonic);
  if (change.mnemonic == "login") return name;
  const bool secret = dedar::isSecretRegister(change.mnemonic);
  const auto held = dedar::Value::fromJson(change.current);
  if (!held || held->isNull()) return secret ? name : name + " (\u2192 " + shortText(change.wanted) + ")";
  if (!change.changes) return name + " (unchanged)";
  if (secret) return name + " (changed)";
  return name + " (" + shortText(*held) + " \u2192 " + shortText(change.wanted) + ")";
}

// The workbook for the log, with the values of secret registers masked.
std::string loggableWorkbook(const dedar::WriteScheme& workbook) {
  dedar::Json json = dedar::Json::object();
  for (const auto& [uid, row] : workbook) {
    dedar::Json values = dedar::Json::object();
    for (const auto& [mnemonic, value] : row.data) values[mnemonic] = dedar::loggableValue(mnemonic, value);
    json[uid] = values;
  }
  return json.dump();
}

QTableWidgetItem* cell(const QString& text, Qt::Alignment alignment, std::optional<QColor> colour = std::nullopt) {
  auto* item = new QTableWidgetItem(text);
  item->setTextAlignment(static_cast<int>(alignment));
  if (colour) item->setForeground(*colour);
  return item;
}

}  // namespace

DWriteResult::DWriteResult(QWidget* parent) : QDialog(parent) {
  loadForm(this, WriteResultForm::kFile);
  const WriteResultForm form(this);
  table_ = form.t_overview;
  closeButton_ = form.b_close;
  retryButton_ = form.b_retry;
  journalLabel_ = form.l_snapshot;
  journalLabel_->hide();
  table_->setSortingEnabled(false);
  connect(closeButton_, &QPushButton::clicked, this, [this] {
    close();
    if (onClose_) onClose_();
  });
  connect(retryButton_, &QPushButton::clicked, this, [this] {
    if (onRetry_) onRetry_();
  });
}

void DWriteResult::setJournalText(const QString& text) {
  journalLabel_->setText(text);
  journalLabel_->setVisible(!text.isEmpty());
}

void DWriteResult::set_retry_button(bool enabled) { retryButton_->setEnabled(enabled); }

void DWriteResult::update_data(const dedar::MultiResult& result) { result_ = result; }

void DWriteResult::updateOverview() {
  table_->clearContents();
  table_->setRowCount(static_cast<int>(result_.size()));
  int row = 0;
  const auto alignment = Qt::AlignVCenter | Qt::AlignLeft;
  for (const auto& [uid, entry] : result_) {
    QStringList failed;
    for (const auto& [mnemonic, status] : entry.data.items()) {
      if (status != false) continue;
      const dedar::Register* reg = dedar::registerLookup(mnemonic);
      failed << QString::fromStdString(reg ? reg->Name : mnemonic);
    }
    table_->setItem(row, 0, cell(QString::fromStdString(uid), alignment));
    if (entry.data.empty()) {
      table_->setItem(row, 1, cell("pending", alignment, kBlue));
    } else if (failed.isEmpty()) {
      table_->setItem(row, 1, cell("success", alignment, kGreen));
    } else {
      table_->setItem(row, 1, cell("fail(s): " + failed.join(", "), alignment, kRed));
    }
    ++row;
  }
  TKMTHelper::tableResize(table_, resizing_, false);
}

void DWriteResult::set_close_button(bool enabled) { closeButton_->setEnabled(enabled); }
void DWriteResult::set_close_button_text(const QString& text) { closeButton_->setText(text); }

void DWriteResult::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  TKMTHelper::tableResize(table_, resizing_, false);
}

DWrite::DWrite(std::vector<dedar::DevicePtr> devices, WriteContext context, QWidget* parent)
    : QDialog(parent),
      context_(std::move(context)),
      selection_(std::move(devices)),
      chooseFile_([](QWidget* owner) -> std::optional<QString> {
        auto chosen = TKMTHelper::selectFile(owner, "xlsx");
        if (!chosen) return std::nullopt;
        return chosen->first;
      }) {
  loadForm(this, WriteForm::kFile);
  form_ = WriteForm(this);
  table_ = form_.t_overview;
  bar_ = form_.p_progress;
  writeButton_ = form_.b_write;
  browseButton_ = form_.b_browse;
  cancelButton_ = form_.b_cancel;
  form_.l_title
      ->setText("Write data to " + QString::number(selection_.size()) + " device(s)");
  table_->setSortingEnabled(false);
  bar_->hide();
  writeButton_->setEnabled(false);
  connect(browseButton_, &QPushButton::clicked, this, &DWrite::browse);
  connect(writeButton_, &QPushButton::clicked, this, &DWrite::write);
  connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
}

DWrite::~DWrite() = default;

std::optional<dedar::MultiResult> DWrite::getResult() const {
  if (!result_ || result_->empty()) return std::nullopt;
  return result_;
}

void DWrite::reject() {
  // Closing in the middle of a write would leave it running with nobody to show its outcome.
  if (busy_) return;
  result_.reset();
  QDialog::reject();
}

void DWrite::browse() {
  const auto path = chooseFile_(this);
  if (!path) {
    writeButton_->setEnabled(false);
    return;
  }
  showPath(form_.l_path, *path);
  auto [workbook, error] = importOnWorker(path->toStdString());
  if (!workbook) {
    TKMTHelper::popup(this, QString::fromStdString(error));
    return;
  }
  writeButton_->setEnabled(true);
  updateOverview(std::move(*workbook));
}

std::pair<std::optional<dedar::WriteScheme>, std::string> DWrite::importOnWorker(const std::string& path) {
  // A large workbook takes a while, and filling deleted channels reads devices: the
  // window stays live meanwhile, and nothing else may start.
  busy_ = true;
  browseButton_->setEnabled(false);
  const bool writable = writeButton_->isEnabled();
  writeButton_->setEnabled(false);
  bar_->setRange(0, 0);
  bar_->setFormat("Importing...");
  bar_->show();
  auto import = std::async(std::launch::async, [&manager = context_.deviceManager, path] {
    return dedar::XLSXFile(manager).importFile(path);
  });
  TaskPoller::waitUntil([&] { return import.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  bar_->hide();
  bar_->setRange(0, 100);
  bar_->setFormat("%p%");
  busy_ = false;
  browseButton_->setEnabled(true);
  writeButton_->setEnabled(writable);
  return import.get();
}

void DWrite::updateOverview(dedar::WriteScheme workbook) {
  table_->clear();
  table_->setRowCount(0);
  table_->setColumnCount(3);
  table_->setHorizontalHeaderLabels({"IP#Unit", "Writable", "Not writable"});
  rebootList_.clear();
  spdlog::info("XLSX dict: {}", loggableWorkbook(workbook));

  plan_ = planOffThread(std::move(workbook));
  spdlog::info("Not in XLSX: {}", quotedList(plan_.notInWorkbook));
  spdlog::info("Not in selection: {}", quotedList(plan_.notInSelection));
  const auto lines = [](const std::vector<std::string>& uids) {
    QStringList list;
    for (const auto& uid : uids) list << QString::fromStdString(uid);
    return list.join("\n");
  };
  if (!plan_.notInWorkbook.empty())
    TKMTHelper::popup(this, "Some selected devices cannot be associated with XLSX file entries:\n\n" +
                                lines(plan_.notInWorkbook));
  if (!plan_.notInSelection.empty())
    TKMTHelper::popup(this, "Some XLSX file entries are not part of your device selection:\n\n" +
                                lines(plan_.notInSelection));
  if (plan_.error) {
    TKMTHelper::popup(this, "Error: " + QString::fromStdString(*plan_.error));
    result_.reset();
    QDialog::reject();
    return;
  }
  rebootList_ = plan_.rebootList();
  fillOverview(readCurrentValues());
}

dedar::WritePlan DWrite::planOffThread(dedar::WriteScheme workbook) {
  // Planning scans the rings where units move, which takes seconds per ring.
  dedar::WritePlan plan;
  std::atomic<bool> planned{false};
  std::thread planner([&] {
    plan = dedar::planWrite(std::move(workbook), selection_, context_.deviceManager);
    planned = true;
  });
  whileBusy([&] { TaskPoller::waitUntil([&] { return planned.load(); }); });
  planner.join();
  return plan;
}

void DWrite::whileBusy(const std::function<void()>& wait) {
  // Another import or a write must wait for this task.
  busy_ = true;
  browseButton_->setEnabled(false);
  const bool writable = writeButton_->isEnabled();
  writeButton_->setEnabled(false);
  wait();
  busy_ = false;
  browseButton_->setEnabled(true);
  writeButton_->setEnabled(writable);
}

dedar::MultiResult DWrite::readCurrentValues() {
  const std::vector<std::string> mnemonics = plan_.registers();
  const std::vector<dedar::DevicePtr> devices = plan_.devices();
  if (mnemonics.empty() || devices.empty()) return {};
  dedar::MultiReadWrite reader(&context_.settings, devices);
  reader.startReadAll(mnemonics);
  bar_->setMaximum(100);
  bar_->setValue(0);
  bar_->setFormat("Reading current values... %p%");
  bar_->show();
  TaskOutcome outcome = TaskOutcome::Failed;
  whileBusy([&] {
    outcome = TaskPoller::poll(*reader.progress(),
                               [&](const dedar::ProgressStatus& status) { bar_->setValue(status.percentage); });
  });
  bar_->hide();
  bar_->setFormat("%p%");
  reader.progress()->closeThreads();
  // Without current values the overview shows only the new ones.
  return outcome == TaskOutcome::Done ? reader.result() : dedar::MultiResult{};
}

void DWrite::fillOverview(const dedar::MultiResult& current) {
  table_->setRowCount(static_cast<int>(plan_.rows.size()));
  const auto alignment = Qt::AlignTop | Qt::AlignLeft;
  int row = 0;
  for (const auto& [uid, planned] : plan_.rows) {
    const dedar::Json* values = nullptr;
    if (auto found = current.find(uid); found != current.end()) values = &found->second.data;
    QStringList writable;
    for (const auto& change : dedar::compareWithDevice(planned, values)) writable << changeText(change);
    QStringList refused;
    for (const auto& [label, reason] : plan_.refusals(planned))
      refused << QString::fromStdString(label) + " (" + QString::fromStdString(reason) + ")";
    table_->setItem(row, 0, cell(QString::fromStdString(uid), alignment));
    table_->setItem(row, 1, cell(joinWithBreaks(writable, 3), alignment));
    table_->setItem(row, 2, cell(joinWithBreaks(refused, 2), alignment, kRed));
    // A cell cut at the dialog's edge still says all of it.
    for (int column = 0; column < 3; ++column) table_->item(row, column)->setToolTip(table_->item(row, column)->text());
    ++row;
  }
  QStringList readOnly;
  for (const auto& label : plan_.readOnly()) readOnly << QString::fromStdString(label);
  auto* readOnlyLabel = form_.l_read_only;
  readOnlyLabel->setText("read-only, not written: " + readOnly.join(", "));
  readOnlyLabel->setVisible(!readOnly.isEmpty());
  fitToContent();
  TKMTHelper::tableResize(table_, resizing_, false);
  table_->resizeRowsToContents();
}

void DWrite::fitToContent() {
  // As wide as the overview's columns need, as far as the screen allows.
  table_->resizeColumnsToContents();
  int columns = 0;
  for (int column = 0; column < table_->columnCount(); ++column) columns += table_->columnWidth(column);
  const int chrome = width() - table_->viewport()->width() + table_->verticalScrollBar()->sizeHint().width();
  const QScreen* screen = windowHandle() && windowHandle()->screen() ? windowHandle()->screen()
                                                                      : QGuiApplication::primaryScreen();
  const int most = screen ? screen->availableGeometry().width() * 9 / 10 : width();
  resize(std::max(width(), std::min(columns + chrome, most)), height());
}

void DWrite::askForReboot() {
  if (rebootList_.empty()) return;
  QMessageBox box(QMessageBox::Question, "Registers to be written require a reboot",
                  "Registers are going to be written that require a reboot to properly function. Do you want to "
                  "restart the CPU of all devices in the write scheme?.\n\nNote: This does NOT affect power "
                  "distribution or the state of any outlets.",
                  QMessageBox::NoButton, this);
  auto* cancel = box.addButton("Cancel", QMessageBox::RejectRole);
  box.addButton("Restart CPUs", QMessageBox::AcceptRole);
  box.setEscapeButton(cancel);
  box.exec();
  if (box.clickedButton() == cancel) rebootList_.clear();
}

bool DWrite::beginJournal() {
  std::vector<std::string> targets;
  for (const auto& [uid, row] : plan_.rows) targets.push_back(uid);
  journal_ = beginWindowJournal(this, context_.settings, "write", targets, retryOf_);
  if (!journal_) return false;
  lastRun_ = journal_->id();
  journaled_.clear();
  for (const auto& [uid, row] : plan_.rows) {
    dedar::JournaledDevice entry{row.device, uid, row.device->hardwareId().value_or(""), row.data,
                                 plan_.refusals(row), std::nullopt};
    if (row.unitAddress && row.device->unitAddress() != row.unitAddress) entry.newAddress = row.unitAddress;
    journaled_.push_back(std::move(entry));
  }
  acknowledged_ = readBack_ = renumbered_ = before_ = {};
  std::atomic<bool> saved{false};
  std::thread saver([&] {
    before_ = dedar::readValuesBefore(&context_.settings, journaled_);
    snapshot_ = dedar::saveSnapshot(*journal_, context_.deviceManager, journaled_, before_);
    saved = true;
  });
  whileBusy([&] { TaskPoller::waitUntil([&] { return saved.load(); }); });
  saver.join();
  return true;
}

void DWrite::endJournal() {
  if (!journal_) return;
  if (!plan_.renumber.empty()) dedar::journalUnitAddresses(*journal_, journaled_, renumbered_);
  journal_->end("finished");
  QString text = "Journal run " + QString::fromStdString(journal_->id());
  if (snapshot_) {
    text += "; the values before are saved in " + QString::fromStdString(snapshot_->path);
    if (!snapshot_->notSaved.empty())
      text += " (" + QString::fromStdString(dedar::snapshotNote(snapshot_->notSaved)) + ")";
  }
  dedar::JournalFilter filter;
  filter.run = journal_->id();
  const bool failures = !dedar::changesToRetry(dedar::readJournal(journal_->directory(), filter)).changes.empty();
  journal_.reset();
  if (!resultDialog_) return;
  resultDialog_->setJournalText(text);
  resultDialog_->set_retry_button(failures);
}

void DWrite::retryFailed() {
  dedar::JournalFilter filter;
  filter.run = lastRun_;
  const auto retry = dedar::changesToRetry(dedar::readJournal(dedar::journalDirectory(context_.settings), filter));
  // By hardware id: a renumbered unit is still found.
  dedar::WriteScheme scheme;
  for (const auto& record : retry.changes) {
    if (record.value("operation", "") != "write") continue;
    const auto value = dedar::Value::fromJson(record.value("requested", dedar::Json(nullptr)));
    if (!value || value->isNull()) continue;
    for (const auto& device : selection_) {
      if (device->hardwareId() != record.value("hardware_id", "")) continue;
      auto& entry = scheme[device->getUid().value_or("")];
      entry.device = device;
      entry.data[record.value("register", "")] = *value;
    }
  }
  if (scheme.empty()) {
    TKMTHelper::popup(this, "None of the changes that failed can be written again from here (units no longer "
                            "present, secrets, or unit addresses).");
    return;
  }
  retryOf_ = lastRun_;
  resultDialog_->setOnClose({});
  resultDialog_->close();
  resultDialog_->deleteLater();
  resultDialog_ = nullptr;
  dedar::makeOrdered(scheme);
  plan_ = dedar::planWrite(std::move(scheme), selection_, context_.deviceManager);
  rebootList_.clear();
  writeButton_->setEnabled(true);
  write();
}

void DWrite::write() {
  if (!writeButton_->isEnabled()) return;
  askForReboot();
  if (!beginJournal()) return;
  busy_ = true;
  cancelButton_->setEnabled(false);
  writeButton_->setEnabled(false);
  browseButton_->setEnabled(false);

  result_ = dedar::MultiResult{};
  std::vector<dedar::DevicePtr> devices;
  for (const auto& [uid, row] : plan_.rows) {
    (*result_)[uid] = dedar::DeviceResult{row.device};
    devices.push_back(row.device);
  }
  bar_->setMaximum(!plan_.renumber.empty() && plan_.writesRegisters() ? 200 : 100);

  dedar::MultiReadWrite writer(&context_.settings, devices);
  writer.startWriteAll(plan_.model());
  bar_->setValue(0);
  bar_->show();
  writer.progress()->waitForInit();

  resultDialog_ = new DWriteResult(this);
  resultDialog_->setOnClose([this] {
    reloadRequested_ = true;
    busy_ = false;
    accept();
  });
  resultDialog_->setOnRetry([this] { retryFailed(); });
  showResult(false);
  resultDialog_->show();

  // With unit addresses alone the bar is the renumbering's.
  const bool writes = plan_.writesRegisters();
  const auto outcome = TaskPoller::poll(*writer.progress(), [&](const dedar::ProgressStatus& status) {
    if (writes) bar_->setValue(status.percentage);
  });
  if (outcome != TaskOutcome::Done) {
    spdlog::info("MultiReadWrite aborted or an error occured.");
  } else {
    dedar::MultiResult written = writer.result();
    dedar::makeOrdered(written);
    acknowledged_ = written;
    spdlog::info("{}", dedar::resultToJson(written).dump());
    process_result(written);
  }
  writer.progress()->closeThreads();
  afterWrite();
}

void DWrite::afterWrite() {
  if (!plan_.renumber.empty() && plan_.writesRegisters()) bar_->setValue(100);
  auto next = [this] {
    readBack();
    if (journal_) dedar::journalWrite(*journal_, journaled_, before_, acknowledged_, readBack_);
    if (!plan_.renumber.empty()) {
      startRenumbering();
    } else {
      wrapUp();
    }
  };
  if (!rebootList_.empty()) {
    startReboot(next);
  } else {
    next();
  }
}

void DWrite::readBack() {
  if (!plan_.writesRegisters() || !result_) return;
  const dedar::WriteModel model = plan_.model();
  const dedar::WriteModel toRead = dedar::writtenValues(*result_, model);
  if (toRead.empty()) return;
  std::vector<dedar::DevicePtr> devices;
  for (const auto& [uid, row] : plan_.rows) devices.push_back(row.device);
  resultDialog_->set_close_button_text("Reading back...");
  dedar::MultiReadWrite reader(&context_.settings, devices);
  reader.startReadBack(toRead);
  const auto outcome = TaskPoller::poll(*reader.progress());
  reader.progress()->closeThreads();
  resultDialog_->set_close_button_text("Close");
  // What was not read back is not verified, also when the read-back stopped early.
  if (outcome != TaskOutcome::Done) spdlog::warn("Reading the written values back did not finish");
  readBack_ = reader.result();
  dedar::applyReadBack(*result_, model, readBack_);
  showResult(false);
}

void DWrite::startReboot(std::function<void()> then) {
  auto devices = context_.inListOrder(rebootList_);
  std::reverse(devices.begin(), devices.end());
  if (journal_) dedar::journalReboot(*journal_, devices);
  auto* thread = new QThread;
  auto* worker = new Reboot(std::move(devices), &context_.settings, context_.rebootClock,
                            context_.echoCheck);
  worker->moveToThread(thread);
  connect(thread, &QThread::started, worker, &Reboot::run);
  connect(worker, &Reboot::progress, this, [this](const QString& text) {
    if (resultDialog_) resultDialog_->set_close_button_text(text);
  });
  connect(worker, &Reboot::finished, thread, &QThread::quit);
  connect(thread, &QThread::finished, worker, &QObject::deleteLater);
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  connect(thread, &QThread::finished, this, std::move(then));
  thread->start();
}

void DWrite::startRenumbering() {
  std::vector<std::string> keys;
  for (const auto& [uid, row] : plan_.rows) keys.push_back(uid);
  // Every known interface, not only the latest load's: each check reloads the device
  // manager, which must not lose the devices of earlier loads.
  auto* renumbering = new RenumberPDUsThread(plan_.renumber, keys, context_.deviceManager, context_.knownInterfaces(),
                                             context_.rebootClock);
  connect(renumbering, &RenumberPDUsThread::updateProgress, this, &DWrite::progressStep);
  connect(renumbering, &RenumberPDUsThread::renumber_pdu_result, this,
          [this](const dedar::MultiResult& given) { renumbered_ = given; });
  connect(renumbering, &RenumberPDUsThread::renumber_pdu_result, this, &DWrite::process_result);
  connect(renumbering, &RenumberPDUsThread::send_error, this, &DWrite::process_error);
  renumbering->start();
}

void DWrite::process_result(const dedar::MultiResult& given) {
  if (!result_) result_ = dedar::MultiResult{};
  dedar::process_result(*result_, given, !plan_.renumber.empty(), plan_.writesRegisters());
}

void DWrite::progressStep(int value) {
  bar_->setValue(bar_->value() + value);
  const bool writes = plan_.writesRegisters();
  if ((writes && bar_->value() == 200) || (!writes && bar_->value() == 100)) {
    busy_ = false;
    showResult(true);
    endJournal();
  }
}

void DWrite::process_error(const QString& text) {
  if (text.isEmpty()) return;
  endJournal();
  TKMTHelper::popup(this, "Error: " + text);
  busy_ = false;
  result_.reset();
  // The renumbering reloaded the devices: the window shows them as they are now.
  reloadRequested_ = true;
  QDialog::reject();
}

void DWrite::showResult(bool closeEnabled) {
  if (!resultDialog_ || !result_) return;
  // The outcome: what the overview refused did not get written either.
  if (closeEnabled) dedar::countRefusals(*result_, plan_);
  resultDialog_->update_data(*result_);
  resultDialog_->updateOverview();
  resultDialog_->set_close_button(closeEnabled);
}

void DWrite::wrapUp() {
  bar_->setValue(bar_->maximum());
  busy_ = false;
  showResult(true);
  endJournal();
}

void DWrite::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  TKMTHelper::tableResize(table_, resizing_, false);
}

}  // namespace tkmt
