/*
 * Takes a settings workbook from the file chooser to the selected devices in a chain of background
 * steps: import, plan, read of the current values, then the write itself. Each step goes through
 * watch(), whose continuation stores what came out and starts the next one, so one step runs at a
 * time and isBusy() just asks whether watcher_ is set. The write waits for the reboot question and
 * for a journal that must open first; a second dialog mirrors its stages and holds Close back
 * until the outcome is final. From there the operator closes both dialogs, which asks for a
 * reload, or retries, which rebuilds the plan from the journal's failed changes and enters write()
 * again. An abort from outside cuts the chain: endAborted() runs in place of the next step.
 */
#include "app/dialogs/DWrite.h"

#include <spdlog/spdlog.h>

#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QGuiApplication>
#include <QWindow>
#include <QTableWidget>
#include <QThread>
#include <algorithm>
#include <set>

#include "app/settings/Settings.h"
#include "app/common/FormLoader.h"
#include "app/forms/WriteResultForm.h"
#include "app/common/TKMTHelper.h"
#include "app/common/TaskWatcher.h"
#include "app/common/WindowJournal.h"
#include "dedar/journal/JournaledWrite.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/workbook/XLSXFile.h"

namespace tkmt {

namespace {

const QColor kRed(200, 0, 0);
const QColor kGreen(0, 200, 0);
const QColor kBlue(0, 0, 200);
constexpr int kLongestShownValue = 40;
// The write's progress (and the reboot's after it) is shown at a faster pace than the
// main window's.
constexpr int kProgressIntervalMs = 200;

// Items joined by ", ", with a line break after every `every`-th one (behind its
// separator, or behind the item when it is the last).
QString joinWithBreaks(const QStringList& items, int every) {
  if (items.isEmpty()) return "-";
  QString text;
  for (int n = 0; n < items.size(); ++n) {
    text += items[n];
    const bool last = n + 1 == items.size();
    if (!last) text += ", ";
    // With every = 3, four items give "a, b, c, " and then "d" on a second line; exactly three
    // stay on one line, since no break follows the last item.
    if ((n + 1) % every == 0 && !last) text += "\n";
  }
  return text;
}

// Channels of a list are joined by "/", and one without text leaves its place blank, so two blank
// channels show as "/" and not as "empty".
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
  // The ellipsis counts towards the limit: 41 characters become the first 39 plus the ellipsis, 40
  // in all, while a text of exactly 40 stays whole.
  if (text.size() > kLongestShownValue) text = text.left(kLongestShownValue - 1) + "\u2026";
  return text;
}

// "Name (current → new)", "Name (unchanged)"; secrets never show a value.
QString changeText(const dedar::PlannedChange& change) {
  const dedar::Register* reg = dedar::registerLookup(change.mnemonic);
  const QString name = QString::fromStdString(reg ? reg->Name : change.mnemonic);
  // Returns before any value is looked at, so this register shows its bare name whether or not it
  // changes.
  if (change.mnemonic == "login") return name;
  const bool secret = dedar::isSecretRegister(change.mnemonic);
  const auto held = dedar::Value::fromJson(change.current);
  // Must come before the test of change.changes: without a current value there is nothing to
  // compare, so the text gives the new value alone, or just the name for a secret.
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
    // Masking happens per mnemonic here, before the dump, so the log line is built from values
    // that have already been through loggableValue.
    for (const auto& [mnemonic, value] : row.data) values[mnemonic] = dedar::loggableValue(mnemonic, value);
    json[uid] = values;
  }
  return json.dump();
}

// The item has no owner until the caller hands it to setItem, which gives it to the table; an item
// that is not placed would leak.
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
  // Rows are filled by index. With sorting on, the table could move a row as soon as its first
  // cell is set, and the next cell would land in another unit's row.
  table_->setSortingEnabled(false);
  connect(closeButton_, &QPushButton::clicked, this, &DWriteResult::closeAsButton);
  // onRetry_ is looked up at the click and not at construction, so it may be set later; an unset
  // one makes the click do nothing.
  connect(retryButton_, &QPushButton::clicked, this, [this] {
    if (onRetry_) onRetry_();
  });
}

void DWriteResult::setJournalText(const QString& text) {
  journalLabel_->setText(text);
  journalLabel_->setVisible(!text.isEmpty());
}

void DWriteResult::set_retry_button(bool enabled) { retryButton_->setEnabled(enabled); }

// Only stores the result; the table changes when updateOverview() is called after it.
void DWriteResult::update_data(const dedar::MultiResult& result, bool verifying) {
  result_ = result;
  verifying_ = verifying;
}

// Common end of the button, Escape and the title bar. closing_ stays set while onClose_ runs, so a
// close that arrives during the callback returns at once and the callback runs once per close.
void DWriteResult::closeAsButton() {
  if (closing_) return;
  closing_ = true;
  hide();
  if (onClose_) onClose_();
  closing_ = false;
}

// The enabled state of the Close button doubles as the flag for "the write has ended": while it is
// disabled, Escape falls through without effect.
void DWriteResult::reject() {
  if (closeButton_->isEnabled()) closeAsButton();
}

void DWriteResult::closeEvent(QCloseEvent* event) {
  // The outcome must stay in sight until the write has ended and the window reloads.
  if (!closeButton_->isEnabled() && !closing_) {
    event->ignore();
    return;
  }
  event->accept();
  // Qt delivers the close event before it hides the window, so a dialog still visible here was
  // closed from outside the button and has yet to run onClose_.
  if (!closing_ && isVisible()) closeAsButton();
}

void DWriteResult::updateOverview() {
  table_->clearContents();
  table_->setRowCount(static_cast<int>(result_.size()));
  int row = 0;
  const auto alignment = Qt::AlignVCenter | Qt::AlignLeft;
  for (const auto& [uid, entry] : result_) {
    QStringList failed;
    bool unverified = false;
    for (const auto& [mnemonic, status] : entry.data.items()) {
      // An acknowledged register counts as unverified only if the read-back checks it; the others
      // are final once acknowledged.
      if (status == true && verifying_ && dedar::canBeReadBack(mnemonic)) unverified = true;
      if (status != false) continue;
      const dedar::Register* reg = dedar::registerLookup(mnemonic);
      failed << QString::fromStdString(reg ? reg->Name : mnemonic);
    }
    table_->setItem(row, 0, cell(QString::fromStdString(uid), alignment));
    // The order of the cases sets their priority: a device with one failed and one unverified
    // register shows red with the failed name, not "verifying". No statuses at all means nothing
    // has been reported yet.
    if (entry.data.empty()) {
      table_->setItem(row, 1, cell("pending", alignment, kBlue));
    } else if (!failed.isEmpty()) {
      table_->setItem(row, 1, cell("fail(s): " + failed.join(", "), alignment, kRed));
    } else if (unverified) {
      table_->setItem(row, 1, cell("written, verifying\u2026", alignment, kBlue));
    } else {
      table_->setItem(row, 1, cell("success", alignment, kGreen));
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
  // Counts selection_ because devices has been moved from by now.
  form_.l_title
      ->setText("Write data to " + QString::number(selection_.size()) + " device(s)");
  table_->setSortingEnabled(false);
  bar_->hide();
  // Stays disabled until fillOverview() has shown what would be written; readCurrentValues()
  // enables it.
  writeButton_->setEnabled(false);
  connect(browseButton_, &QPushButton::clicked, this, &DWrite::browse);
  connect(writeButton_, &QPushButton::clicked, this, &DWrite::write);
  // reject is virtual, so the click lands in DWrite::reject(), which ignores it while a step runs.
  connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
}

DWrite::~DWrite() {
  // Closed with a step under way (the window going): it stops, and its threads are joined
  // before the objects they use go.
  if (task_) task_->abort();
  // The import, the plan and the read of current values have no task_; the watcher's progress is
  // the way to stop them.
  if (watcher_) watcher_->progress()->abort();
}

// An empty map counts as no result, so the caller never gets a result without devices.
std::optional<dedar::MultiResult> DWrite::getResult() const {
  if (!result_ || result_->empty()) return std::nullopt;
  return result_;
}

void DWrite::reject() {
  // Closing in the middle of a write would leave it running with nobody to show its outcome.
  if (isBusy()) return;
  result_.reset();
  QDialog::reject();
}

// With a step running this only asks it to stop and returns; the dialog closes later, when the
// watcher reports the end. The caller has to wait for finished() and must not delete the objects
// the step uses right after the call.
void DWrite::abortTask() {
  if (!isBusy()) {
    result_.reset();
    QDialog::reject();
    return;
  }
  // Set before the abort, so that the finished handler in watch() finds it and takes the way to
  // endAborted().
  aborting_ = true;
  if (task_) {
    task_->abort();
  } else {
    watcher_->progress()->abort();
  }
}

// Runs one step to its end. The connections are made before start() so that no signal is missed,
// and they have the dialog as context, so they go with it. Callers must not start a step while
// another is watched: watcher_ holds one.
void DWrite::watch(std::shared_ptr<dedar::ProgressManager> progress,
                   std::function<void(const dedar::ProgressStatus&)> onStatus, std::function<void(TaskOutcome)> then) {
  auto* watcher = new TaskWatcher(std::move(progress), this);
  watcher->pollEvery(kProgressIntervalMs);
  watcher_ = watcher;
  if (onStatus) connect(watcher, &TaskWatcher::status, this, std::move(onStatus));
  connect(watcher, &TaskWatcher::finished, this, [this, watcher, then = std::move(then)](TaskOutcome outcome) {
    // Cleared before the continuation runs, because that may call watch() again for the next step,
    // as planned() does through readCurrentValues(); clearing it afterwards would wipe the new
    // watcher. deleteLater() is needed since the watcher is still emitting this signal.
    watcher_ = nullptr;
    watcher->deleteLater();
    if (aborting_) {
      endAborted();
      return;
    }
    then(outcome);
  });
  watcher->start();
}

// Switches Browse alone. isBusy() goes by watcher_, and the Write button is handled by the steps
// themselves.
void DWrite::setBusy(bool busy) {
  // Another import or a write must wait for this step.
  browseButton_->setEnabled(!busy);
}

void DWrite::endAborted() {
  aborting_ = false;
  // task_ exists only from startWrite() to the end of the write, so an aborted import, plan or
  // read asks for no reload and has no journal to end.
  if (task_) {
    // The devices may have changed: the window loads them again.
    reloadRequested_ = true;
    endJournal("aborted");
  }
  reader_.reset();
  task_.reset();
  result_.reset();
  QDialog::reject();
}

void DWrite::browse() {
  if (isBusy()) return;
  const auto path = chooseFile_(this);
  if (!path) {
    writeButton_->setEnabled(false);
    return;
  }
  showPath(form_.l_path, *path);
  // A large workbook takes a while, and filling deleted channels reads devices: the
  // window stays live meanwhile, and nothing else may start.
  const bool writable = writeButton_->isEnabled();
  writeButton_->setEnabled(false);
  setBusy(true);
  // An empty range makes Qt show a moving busy bar, as the import reports no percentage here; the
  // continuation puts back 0 to 100 for the steps that do.
  bar_->setRange(0, 0);
  bar_->setFormat("Importing...");
  bar_->show();
  using Imported = std::pair<std::optional<dedar::WriteScheme>, std::string>;
  // Shared by the worker, which fills it, and the continuation, which reads it after the step has
  // ended; neither depends on this function's locals still being there.
  auto imported = std::make_shared<Imported>();
  auto import = startBackgroundTask("Import", [&manager = context_.deviceManager, path = path->toStdString(), imported] {
    *imported = dedar::XLSXFile(manager).importFile(path);
  });
  watch(import, {}, [this, imported, writable](TaskOutcome) {
    bar_->hide();
    bar_->setRange(0, 100);
    bar_->setFormat("%p%");
    setBusy(false);
    auto& [workbook, error] = *imported;
    if (!workbook) {
      // A failed import has not touched plan_ or the table, so Write gets back the state it had
      // before and an earlier workbook can still be written.
      writeButton_->setEnabled(writable);
      TKMTHelper::popup(this, QString::fromStdString(error.empty() ? "The workbook could not be imported." : error));
      return;
    }
    updateOverview(std::move(*workbook));
  });
}

void DWrite::updateOverview(dedar::WriteScheme workbook) {
  // clear() drops the header labels along with the cells, which is why they are set again below.
  table_->clear();
  table_->setRowCount(0);
  table_->setColumnCount(3);
  table_->setHorizontalHeaderLabels({"IP#Unit", "Writable", "Not writable"});
  rebootList_.clear();
  spdlog::info("XLSX dict: {}", loggableWorkbook(workbook));
  // Planning scans the rings where units move, which takes seconds per ring.
  setBusy(true);
  // The plan and the workbook sit behind shared pointers because a lambda's captures are const:
  // through the pointers the worker can still fill the one and move out of the other. The
  // selection is copied, so the worker does not touch the dialog's member.
  auto plan = std::make_shared<dedar::WritePlan>();
  auto planning = startBackgroundTask(
      "Plan", [plan, workbook = std::make_shared<dedar::WriteScheme>(std::move(workbook)), selection = selection_,
               &manager = context_.deviceManager] { *plan = dedar::planWrite(std::move(*workbook), selection, manager); });
  watch(planning, {}, [this, plan](TaskOutcome) {
    // Comes before planned(), which may start the read of current values and disable Browse again.
    setBusy(false);
    planned(*plan);
  });
}

void DWrite::planned(const dedar::WritePlan& plan) {
  plan_ = plan;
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
  // The mismatches above are only notes and the write goes on with the rest; an error ends the
  // dialog without a result.
  if (plan_.error) {
    TKMTHelper::popup(this, "Error: " + QString::fromStdString(*plan_.error));
    result_.reset();
    QDialog::reject();
    return;
  }
  rebootList_ = plan_.rebootList();
  readCurrentValues();
}

void DWrite::readCurrentValues() {
  const std::vector<std::string> mnemonics = plan_.registers();
  const std::vector<dedar::DevicePtr> devices = plan_.devices();
  // With nothing to read the overview is filled at once, without current values, and Write is open
  // straight away.
  if (mnemonics.empty() || devices.empty()) {
    fillOverview({});
    writeButton_->setEnabled(true);
    return;
  }
  reader_ = std::make_shared<dedar::MultiReadWrite>(&context_.settings, devices);
  reader_->startReadAll(mnemonics);
  bar_->setMaximum(100);
  bar_->setValue(0);
  bar_->setFormat("Reading current values... %p%");
  bar_->show();
  setBusy(true);
  watch(reader_->progress(), [this](const dedar::ProgressStatus& status) { bar_->setValue(status.percentage); },
        [this](TaskOutcome outcome) {
          bar_->hide();
          bar_->setFormat("%p%");
          setBusy(false);
          // Without current values the overview shows only the new ones.
          const dedar::MultiResult current = outcome == TaskOutcome::Done ? reader_->result() : dedar::MultiResult{};
          // Released only after result() has been copied into current.
          reader_.reset();
          fillOverview(current);
          writeButton_->setEnabled(true);
        });
}

// Needs plan_ to be set. A device missing from current is compared against a null pointer, so one
// unread device does not keep the others from showing their values.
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
  // The order matters: the dialog's width settles first, then the columns are fitted to it, and
  // only then the row heights, which depend on how the text wraps in those columns.
  fitToContent();
  TKMTHelper::tableResize(table_, resizing_, false);
  table_->resizeRowsToContents();
}

void DWrite::fitToContent() {
  // As wide as the overview's columns need, as far as the screen allows.
  table_->resizeColumnsToContents();
  int columns = 0;
  for (int column = 0; column < table_->columnCount(); ++column) columns += table_->columnWidth(column);
  // Everything in the width that is not columns. Example: a dialog of 800 with a viewport of 740
  // and a scroll bar of 16 gives 76; columns of 1000 then ask for 1076. On a screen with 1920
  // available the limit is 1728, so columns of 3000 would stop there.
  const int chrome = width() - table_->viewport()->width() + table_->verticalScrollBar()->sizeHint().width();
  // A dialog not yet shown may have no window handle, hence the primary screen. With no screen at
  // all the limit is the present width, and the dialog does not grow.
  const QScreen* screen = windowHandle() && windowHandle()->screen() ? windowHandle()->screen()
                                                                      : QGuiApplication::primaryScreen();
  const int most = screen ? screen->availableGeometry().width() * 9 / 10 : width();
  resize(std::max(width(), std::min(columns + chrome, most)), height());
}

// Does not block: then() runs at once when no device needs a reboot, otherwise from the box's
// finished signal after this function has returned.
void DWrite::askForReboot(std::function<void()> then) {
  if (rebootList_.empty()) return then();
  auto* box = new QMessageBox(QMessageBox::Question, "Registers to be written require a reboot",
                              "Registers are going to be written that require a reboot to properly function. Do you "
                              "want to restart the CPU of all devices in the write scheme?.\n\nNote: This does NOT "
                              "affect power distribution or the state of any outlets.",
                              QMessageBox::NoButton, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
  box->addButton("Restart CPUs", QMessageBox::AcceptRole);
  box->setEscapeButton(cancel);
  connect(box, &QMessageBox::finished, this, [this, box, cancel, then = std::move(then)] {
    // Cancel, or closing the box without a choice, declines the reboot and not the write: the list
    // is emptied and then() runs all the same.
    if (box->clickedButton() == cancel || !box->clickedButton()) rebootList_.clear();
    then();
  });
  box->open();
}

bool DWrite::beginJournal() {
  std::vector<std::string> targets;
  for (const auto& [uid, row] : plan_.rows) targets.push_back(uid);
  journal_ = beginWindowJournal(this, context_.settings, "write", targets, retryOf_);
  if (!journal_) return false;
  // Kept apart from journal_, which endJournal() drops, since a retry later needs the run's id to
  // find its records.
  lastRun_ = journal_->id();
  writeJournal_ = std::make_unique<dedar::WriteJournal>(*journal_, &context_.settings, context_.deviceManager,
                                                        dedar::journaledRows(plan_));
  return true;
}

void DWrite::endJournal(const std::string& how) {
  // Makes a second call harmless, and one for a write that opened no journal.
  if (!journal_) return;
  journal_->end(how);
  QString text = "Journal run " + QString::fromStdString(journal_->id());
  const auto& snapshot = writeJournal_->snapshot();
  if (snapshot) {
    text += "; the values before are saved in " + QString::fromStdString(snapshot->path);
    if (!snapshot->notSaved.empty())
      text += " (" + QString::fromStdString(dedar::snapshotNote(snapshot->notSaved)) + ")";
  }
  dedar::JournalFilter filter;
  filter.run = journal_->id();
  // Read from the journal with the same selection retryFailed() uses, after the run has been
  // ended. Retry is thus offered if failed changes are on record, though retryFailed() may still
  // find none of them writable.
  const bool failures = !dedar::changesToRetry(dedar::readJournal(journal_->directory(), filter)).changes.empty();
  // writeJournal_ was built on *journal_, so it goes first.
  writeJournal_.reset();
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
    // Takes plain register writes with a known value; other operations and records without a value
    // are passed over. Should a register occur twice for a unit, the later record wins.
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
  // Returns before anything is changed, so the result dialog stays open with its outcome.
  if (scheme.empty()) {
    TKMTHelper::popup(this, "None of the changes that failed can be written again from here (units no longer "
                            "present, secrets, or unit addresses).");
    return;
  }
  // Set before write(), where beginJournal() passes it on and then replaces lastRun_. If run A
  // fails in part, its retry B refers to A, and a retry of B refers to B.
  retryOf_ = lastRun_;
  // The close callback would accept the whole dialog and request a reload, so it is removed before
  // close(). The dialog is deleted later because this code runs from its own Retry button's click.
  resultDialog_->setOnClose({});
  resultDialog_->close();
  resultDialog_->deleteLater();
  resultDialog_ = nullptr;
  dedar::makeOrdered(scheme);
  // No unit address among them: the plan scans no ring.
  plan_ = dedar::planWrite(std::move(scheme), selection_, context_.deviceManager);
  // With an empty list askForReboot() puts no question and the retry reboots no device. The button
  // has to be enabled, since write() returns at once otherwise.
  rebootList_.clear();
  writeButton_->setEnabled(true);
  write();
}

void DWrite::write() {
  if (!writeButton_->isEnabled() || isBusy()) return;
  // Disabled before the question opens, because askForReboot() returns while the box is still up
  // and a second click would ask again. If the journal cannot be opened it is enabled again and
  // nothing has been sent.
  writeButton_->setEnabled(false);
  askForReboot([this] {
    if (!beginJournal()) {
      writeButton_->setEnabled(true);
      return;
    }
    startWrite();
  });
}

void DWrite::startWrite() {
  cancelButton_->setEnabled(false);
  writeButton_->setEnabled(false);
  browseButton_->setEnabled(false);

  // For a list of A, B, C the reboot order becomes C, B, A.
  auto devices = context_.inListOrder(rebootList_);
  std::reverse(devices.begin(), devices.end());  // the last devices of the list first
  task_ = std::make_unique<dedar::WriteTask>(&context_.settings, context_.deviceManager, plan_, context_.rebootClock,
                                             context_.echoCheck);
  task_->setRebootList(std::move(devices));
  // Every known interface, not only the latest load's: each check reloads the device
  // manager, which must not lose the devices of earlier loads.
  task_->setRenumberInterfaces(context_.knownInterfaces());
  // Hooks, reboot list and interfaces are all handed over before start(), so the running task
  // finds them complete.
  if (writeJournal_) task_->setHooks(writeJournal_->hooks());
  shownStage_ = dedar::WriteStage::Waiting;

  result_ = dedar::MultiResult{};
  // One entry without statuses per planned device, so the result dialog lists each of them as
  // pending from the start.
  for (const auto& [uid, row] : plan_.rows) (*result_)[uid] = dedar::DeviceResult{row.device};
  // With unit addresses alone the bar is the renumbering's.
  bar_->setMaximum(!plan_.renumber.empty() && plan_.writesRegisters() ? 200 : 100);
  bar_->setValue(0);
  bar_->show();

  resultDialog_ = new DWriteResult(this);
  resultDialog_->setOnClose([this] {
    reloadRequested_ = true;
    accept();
  });
  resultDialog_->setOnRetry([this] { retryFailed(); });
  showResult(false);
  resultDialog_->show();

  task_->start();
  watch(task_->progress(), [this](const dedar::ProgressStatus& status) { showStage(status); },
        [this](TaskOutcome) { finishWrite(); });
}

void DWrite::showStage(const dedar::ProgressStatus& status) {
  bar_->setValue(static_cast<int>(status.progress));
  // The result dialog or the task may be gone by the time a status arrives; the bar is still
  // updated.
  if (!task_ || !resultDialog_) return;
  const dedar::WriteTaskStatus stage = task_->status();
  switch (stage.stage) {
    case dedar::WriteStage::Rebooting:
      resultDialog_->set_close_button_text(stage.percentage == 100
                                               ? QString("Rebooted, reconnecting...")
                                               : "Wait for reboot... " + QString::number(stage.percentage) + "%");
      break;
    case dedar::WriteStage::ReadingBack:
      resultDialog_->set_close_button_text("Reading back...");
      break;
    default:
      resultDialog_->set_close_button_text("Close");
  }
  // What each stage came to shows as the next one begins.
  if (stage.stage != shownStage_) {
    shownStage_ = stage.stage;
    result_ = task_->outcome().result;
    // Until the read-back has ended an acknowledgement is no proof the value holds.
    const bool verifying = stage.stage == dedar::WriteStage::Writing || stage.stage == dedar::WriteStage::Rebooting ||
                           stage.stage == dedar::WriteStage::ReadingBack;
    showResult(false, verifying);
  }
}

void DWrite::finishWrite() {
  // Copied out first, as the task that holds it is destroyed on the next line.
  const dedar::WriteOutcome outcome = task_->outcome();
  task_.reset();
  if (outcome.writeCompleted) {
    spdlog::info("{}", dedar::resultToJson(outcome.acknowledged).dump());
  } else {
    spdlog::info("MultiReadWrite aborted or an error occured.");
  }
  result_ = outcome.result;
  if (resultDialog_) resultDialog_->set_close_button_text("Close");
  if (outcome.renumberError) {
    // The journal is ended before the popup and before the dialog closes, so the run is complete
    // on this way out too. The result is dropped, and getResult() returns none.
    endJournal("finished");
    TKMTHelper::popup(this, "Error: " + QString::fromStdString(*outcome.renumberError));
    result_.reset();
    // The renumbering reloaded the devices: the window shows them as they are now.
    reloadRequested_ = true;
    QDialog::reject();
    return;
  }
  bar_->setValue(bar_->maximum());
  // Comes before endJournal(), which adds the journal text and sets the Retry button on a dialog
  // that already shows the final outcome.
  showResult(true);
  endJournal("finished");
}

void DWrite::showResult(bool closeEnabled, bool verifying) {
  if (!resultDialog_ || !result_) return;
  // The outcome: what the overview refused did not get written either.
  if (closeEnabled) dedar::countRefusals(*result_, plan_);
  resultDialog_->update_data(*result_, verifying);
  resultDialog_->updateOverview();
  resultDialog_->set_close_button(closeEnabled);
}

void DWrite::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  TKMTHelper::tableResize(table_, resizing_, false);
}

}  // namespace tkmt
