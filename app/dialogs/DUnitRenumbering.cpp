/*
 * Gives units new unit addresses one after another, each sent on a background task so the window
 * stays responsive. Row n of the table belongs to entries_[n], a pair of IP and hardware id.
 * renumber opens a journal and starts sendFrom, which checks one row, sends it and, when the task
 * finishes, records the outcome and moves on to the next; endAttempt closes the journal and sets
 * the buttons. A disabled address field marks a row as sent, and later attempts skip it. An abort
 * takes effect between rows, after the unit in progress is done.
 */
#include "app/dialogs/DUnitRenumbering.h"

#include <spdlog/spdlog.h>

#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <algorithm>

#include "app/settings/Settings.h"
#include "app/common/WindowJournal.h"
#include "app/common/FormLoader.h"
#include "app/forms/UnitRenumberingForm.h"
#include "app/common/TKMTHelper.h"
#include "app/common/TaskWatcher.h"
#include "dedar/devices/AbstractDevice.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace tkmt {

namespace {

// Yellow marks input to correct, green a confirmed address and red an unconfirmed one. The
// selection has the same colour, so selecting the text does not hide the state.
const QString STYLE_INPUT_ERROR =
    "QLineEdit { background: rgba(230, 230, 75, 100); selection-background-color: rgba(230, 230, 75, 100); }";
const QString STYLE_CONFIRMED =
    "QLineEdit { background: rgba(0, 230, 75, 100); selection-background-color: rgba(0, 230, 75, 100); }";
const QString STYLE_NOT_CONFIRMED =
    "QLineEdit { background: rgba(230, 75, 75, 100); selection-background-color: rgba(230, 75, 75, 100); }";

QTableWidgetItem* centred(const std::string& text) {
  auto* item = new QTableWidgetItem(QString::fromStdString(text));
  item->setTextAlignment(Qt::AlignCenter);
  return item;
}

}  // namespace

DUnitRenumbering::DUnitRenumbering(std::vector<std::pair<std::string, std::string>> entries,
                                   std::map<std::string, int64_t> highest, dedar::DeviceManager& deviceManager,
                                   dedar::TargetMap interfaces, Settings& settings, QWidget* parent)
    : QDialog(parent),
      entries_(std::move(entries)),
      deviceManager_(deviceManager),
      interfaces_(std::move(interfaces)),
      settings_(settings) {
  loadForm(this, UnitRenumberingForm::kFile);
  const UnitRenumberingForm form(this);
  table_ = form.t_overview;
  renumberButton_ = form.b_renumber;
  continueButton_ = form.b_continueAnyway;
  // Rows must keep the order of entries_, since every later lookup uses the row number as its
  // index.
  table_->setSortingEnabled(false);
  table_->setRowCount(static_cast<int>(entries_.size()));
  for (size_t n = 0; n < entries_.size(); ++n) {
    const auto& [ip, hardwareId] = entries_[n];
    const int row = static_cast<int>(n);
    table_->setItem(row, 0, centred(ip));
    table_->setItem(row, 1, centred(hardwareId));
    // highest is a private copy used as a counter per IP. If an IP's highest address is 3, its two
    // entries are offered 4 and 5; an IP missing from the map starts at 0, so its first offer is
    // 1.
    auto* field = new QLineEdit(QString::number(++highest[ip]), table_);
    field->setFrame(false);
    field->setAlignment(Qt::AlignCenter);
    field->setAccessibleName(QString("New unit address for %1").arg(QString::fromStdString(hardwareId)));
    table_->setCellWidget(row, 2, field);
  }
  connect(renumberButton_, &QPushButton::clicked, this, [this] {
    // The button's text is its state: endAttempt sets "Close" once no row is left to send, so the
    // two strings must stay identical.
    if (renumberButton_->text() == "Close") {
      accept();
    } else {
      renumber();
    }
  });
  connect(continueButton_, &QPushButton::clicked, this, &DUnitRenumbering::continueAnyway);
}

// The cast is unchecked and relies on the constructor having put a QLineEdit in column 2 of every
// row.
QLineEdit* DUnitRenumbering::addressField(int row) const {
  return static_cast<QLineEdit*>(table_->cellWidget(row, 2));
}

void DUnitRenumbering::receive_change(int row, const QString& styleSheet) { addressField(row)->setStyleSheet(styleSheet); }

void DUnitRenumbering::showOutcome(int row, const QString& text) {
  // In words, not by the field's colour alone.
  auto* item = new QTableWidgetItem(text);
  item->setToolTip(text);
  table_->setItem(row, 3, item);
  addressField(row)->setAccessibleDescription(text);
}

// Returns the first reason to refuse a row, or nothing when it can be sent. sendFrom calls it just
// before each send, so edits made between attempts are taken into account.
std::optional<QString> DUnitRenumbering::inputError(int row) const {
  const auto& [ip, hardwareId] = entries_[static_cast<size_t>(row)];
  const QString text = addressField(row)->text();
  if (ip.empty() || hardwareId.empty()) return QString("Unexpected error");
  const auto whole = dedar::parseWholeText(text.toStdString());
  if (text.trimmed().isEmpty() || !whole) return QString("Invalid input");
  if (!dedar::isValidNewUnitAddress(dedar::Value(*whole)))
    return "New unit address (" + text + ") out of bounds: use 1 to " + QString::number(dedar::kHighestNewUnitAddress);
  const QString exists = "New unit address (" + text + ") already exists in ring " + QString::fromStdString(ip);
  const auto rings = dedar::generateInterfaceDict(deviceManager_.devices());
  if (auto ring = rings.find(ip); ring != rings.end()) {
    for (const auto& member : ring->second.devices) {
      if (member.device->unitAddress() == *whole) return exists;
    }
  }
  // Units of kinds the tool does not know hold their addresses as well.
  for (const auto& [unknownIp, unit] : deviceManager_.unknownDevices()) {
    if (unknownIp == ip && unit == *whole) return exists;
  }
  // Sent rows hold their new addresses; the others are about to take theirs.
  for (int other = 0; other < table_->rowCount(); ++other) {
    if (other == row || entries_[static_cast<size_t>(other)].first != ip) continue;
    // whole holds a number by now, so another row with unreadable text never counts as equal. With
    // 4 and 5 offered in one ring, changing the first to 5 is refused until the second is changed
    // as well.
    if (dedar::parseWholeText(addressField(other)->text().toStdString()) == whole)
      return "New unit address (" + text + ") is given to two units of ring " + QString::fromStdString(ip);
  }
  return std::nullopt;
}

void DUnitRenumbering::renumber() {
  if (isBusy()) return;
  std::vector<std::string> targets;
  for (const auto& [ip, hardwareId] : entries_) targets.push_back(ip);
  // Without a journal nothing is sent, and the buttons are left as they were. The targets hold one
  // IP per entry, so an IP can occur more than once.
  journal_ = beginWindowJournal(this, settings_, "renumber", targets);
  if (!journal_) return;
  renumberButton_->setEnabled(false);
  continueButton_->setEnabled(false);
  renumberButton_->setText("Please wait...");
  sendFrom(0);
}

void DUnitRenumbering::sendFrom(int row) {
  while (row < table_->rowCount() && !addressField(row)->isEnabled()) ++row;
  // The one place where an abort is noticed, reached again after each finished unit.
  if (row >= table_->rowCount() || aborting_) return endAttempt();
  if (auto error = inputError(row)) {
    TKMTHelper::popup(this, *error);
    receive_change(row, STYLE_INPUT_ERROR);
    showOutcome(row, "Correct the address");
    // Stops the whole attempt with this field still enabled; the next attempt skips the sent rows
    // and resumes here.
    return endAttempt();
  }
  QLineEdit* field = addressField(row);
  // Disabled before the outcome is known and not enabled again, so a row that fails is not sent a
  // second time either.
  field->setEnabled(false);
  // inputError has already accepted this text, so the parse has a value and the narrowing cast
  // stays in range.
  const auto address = static_cast<uint16_t>(*dedar::parseWholeText(field->text().toStdString()));
  const auto [ip, hardwareId] = entries_[static_cast<size_t>(row)];
  // Shared between the task, which writes it, and the finished handler, which reads it afterwards.
  auto success = std::make_shared<bool>(false);
  // The task gets copies of everything but the settings, which it holds by reference and which
  // must therefore outlive it. It touches no widgets.
  auto sending = startBackgroundTask("Renumber", [&settings = settings_, interfaces = interfaces_, ip = ip,
                                                  hardwareId = hardwareId, address, success] {
    *success = sendNewAddr(settings, interfaces, ip, hardwareId, address);
  });
  auto* watcher = new TaskWatcher(sending, this);
  watcher_ = watcher;
  connect(watcher, &TaskWatcher::finished, this, [this, watcher, row, ip = ip, hardwareId = hardwareId, address, success] {
    watcher_ = nullptr;
    // Deferred, because this handler runs inside the watcher's own signal.
    watcher->deleteLater();
    result_.push_back(Sent{ip, hardwareId, address, *success});
    // The address before is 0 or one the unit shares: no unit answers to it alone.
    journal_->record({"unit_address", ip, hardwareId, "idaddr", nullptr, address,
                      *success ? dedar::ChangeOutcome::Applied : dedar::ChangeOutcome::Failed,
                      *success ? "" : "the unit did not read back its new address", ""});
    receive_change(row, *success ? STYLE_CONFIRMED : STYLE_NOT_CONFIRMED);
    showOutcome(row, *success ? "Renumbered" : "Not confirmed: the unit did not read back its new address");
    sendFrom(row + 1);
  });
  // Started after the connection, so a task that ends quickly cannot finish unnoticed.
  watcher->start();
}

void DUnitRenumbering::endAttempt() {
  if (journal_) journal_->end(aborting_ ? "aborted" : "finished");
  journal_.reset();
  bool allSent = true;
  // Counts unconfirmed rows as sent too, since their fields are disabled as well.
  for (int row = 0; row < table_->rowCount(); ++row) allSent = allSent && !addressField(row)->isEnabled();
  if (allSent) {
    renumberButton_->setText("Close");
  } else {
    renumberButton_->setText("Renumber");
    continueButton_->setEnabled(true);
  }
  renumberButton_->setEnabled(true);
  // Completes an abort by closing the dialog, now that the journal is ended.
  if (aborting_) {
    aborting_ = false;
    QDialog::reject();
  }
}

// Escape and closing the window arrive here and are ignored while a unit is being renumbered.
void DUnitRenumbering::reject() {
  if (isBusy()) return;
  QDialog::reject();
}

// When idle it closes at once. Otherwise it only flags the wish, and endAttempt closes the dialog
// after the current unit; the rows already sent stay in result_.
void DUnitRenumbering::abortTask() {
  if (!isBusy()) {
    QDialog::reject();
    return;
  }
  aborting_ = true;
  watcher_->progress()->abort();
}

bool DUnitRenumbering::sendNewAddr(const Settings& settings, const dedar::TargetMap& interfaces, const std::string& ip,
                                   const std::string& hardwareId, uint16_t address) {
  // Interface map keys may name a unit ("IP#unit"); the interface is the IP before it.
  auto params = std::find_if(interfaces.begin(), interfaces.end(),
                             [&](const auto& entry) { return entry.first.substr(0, entry.first.find('#')) == ip; });
  if (params == interfaces.end()) {
    spdlog::warn("No connection parameters for {}; the unit {} was not renumbered", ip, hardwareId);
    return false;
  }
  try {
    dedar::AbstractDevice interface(&settings, ip, std::nullopt, params->second);
    auto& communicator = *interface.communicator();
    // The unit is picked by its hardware id, because its present address may be 0 or shared with
    // others.
    communicator.setUnitAddress(hardwareId, address);
    for (int attempt = 0; attempt < retries; ++attempt) {
      const auto read = communicator.read("idaddr", dedar::Scope::Single, address);
      // No answer only leads to another read; the address is sent again below only when a
      // different value comes back.
      if (!read || !read->count("idaddr")) continue;
      // Only a matching value read at the new address counts as success; running out of attempts
      // or an exception gives false.
      if (read->at("idaddr").toWhole() == int64_t{address}) return true;
      communicator.setUnitAddress(hardwareId, address);
    }
  } catch (const std::exception& error) {
    spdlog::warn("Renumbering {} at {} failed: {}", hardwareId, ip, error.what());
  }
  return false;
}

// Empties result_, including rows sent in earlier attempts, whereas abortTask keeps them.
void DUnitRenumbering::continueAnyway() {
  result_.clear();
  reject();
}

// The columns are fitted once the dialog is shown and again on every resize, each time after the
// base class has handled the event.
void DUnitRenumbering::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  TKMTHelper::tableResize(table_, resizing_, false);
}

void DUnitRenumbering::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  TKMTHelper::tableResize(table_, resizing_, false);
}

}  // namespace tkmt
