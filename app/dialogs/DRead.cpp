#include "app/dialogs/DRead.h"

#include <spdlog/spdlog.h>

#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "app/settings/Settings.h"
#include "app/common/FormLoader.h"
#include "app/common/TKMTHelper.h"
#include "dedar/managers/MultiReadWrite.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/workbook/XLSXFile.h"

namespace tkmt {

namespace {

const QString MSG_WRITE_FAILED =
    "Error: Could not write to file!\nPlease make sure the filename or path is correct\nand confirm you have write "
    "permissions.";

// The user name and password of the accounts are only read together.
void readUserAndPasswordTogether(std::vector<std::string>& mnemonics) {
  const auto has = [&](const char* mnemonic) {
    return std::find(mnemonics.begin(), mnemonics.end(), mnemonic) != mnemonics.end();
  };
  // Equal answers mean both or neither are selected, and nothing is missing. With only "usname"
  // chosen, "uspswd" is added, provided the register is known.
  if (has("usname") == has("uspswd")) return;
  const char* missing = has("usname") ? "uspswd" : "usname";
  if (dedar::registerLookup(missing)) mnemonics.push_back(missing);
}

// The result for the log, with the values of secret registers masked.
std::string loggableResult(const dedar::MultiResult& result) {
  // Masking changes this JSON copy only; the result itself keeps the real values for the export.
  dedar::Json json = dedar::resultToJson(result);
  for (auto& [uid, entry] : json.items()) {
    if (!entry.contains("data") || !entry["data"].is_object()) continue;
    for (auto& [mnemonic, value] : entry["data"].items())
      if (dedar::isSecretRegister(mnemonic)) value = "***";
  }
  return json.dump();
}

}  // namespace

DRead::DRead(std::vector<dedar::DevicePtr> devices, Settings& settings, dedar::DeviceManager& deviceManager,
             QWidget* parent)
    : DSelectRegisters({}, settings, parent),
      devices_(std::move(devices)),
      deviceManager_(deviceManager),
      choosePath_([](QWidget* owner) { return TKMTHelper::selectDir(owner, "export", "xlsx"); }) {
  removeLimit();
  setWindowTitle("Read");
  updateTitleAndButton("Select registers to be read from " + QString::number(devices_.size()) + " device(s).",
                       "Read");
}

void DRead::apply() {
  if (running_) return;
  savePresetWarning();
  const std::optional<QString> path = choosePath_(this);
  readButton()->setEnabled(false);
  clearSearch();
  if (const std::optional<QString> message = startRead(path)) {
    TKMTHelper::popup(this, *message);
    QDialog::accept();
  }
}

std::optional<QString> DRead::startRead(const std::optional<QString>& path) {
  if (!path || path->isEmpty()) return QString("Please enter a valid path.");
  std::vector<std::string> mnemonics = getSelectedMnemonics();
  readUserAndPasswordTogether(mnemonics);
  if (mnemonics.empty()) return QString("No registers selected.");

  auto reader = std::make_shared<dedar::MultiReadWrite>(&settings(), devices_);
  if (launcher_) reader->progress()->setThreadLauncher(launcher_);
  reader->startReadAll(mnemonics);
  running_ = reader->progress();
  auto* bar = form().p_progress;
  bar->setValue(0);
  bar->show();
  auto* watcher = new TaskWatcher(running_, this);
  watcher->keep(reader);
  connect(watcher, &TaskWatcher::status, bar, [bar](const dedar::ProgressStatus& status) { bar->setValue(status.percentage); });
  connect(watcher, &TaskWatcher::finished, this, [this, watcher, reader, file = *path](TaskOutcome outcome) {
    watcher->deleteLater();
    readEnded(outcome, *reader, file);
  });
  watcher->start();
  return std::nullopt;
}

void DRead::readEnded(TaskOutcome outcome, const dedar::MultiReadWrite& reader, const QString& path) {
  form().p_progress->setValue(100);
  running_.reset();
  if (cancelled_) return QDialog::reject();
  if (outcome != TaskOutcome::Done) {
    // A failed or stopped read keeps the dialog open, to read again.
    spdlog::error("MultiReadWrite aborted or an error occured");
    readButton()->setEnabled(true);
    TKMTHelper::popup(this, outcome == TaskOutcome::Failed
                                ? QString("The read failed before it ended, so nothing was saved. Check that the "
                                          "devices are reachable (the log says more), then read again.")
                                : QString("The read stopped before it ended, so nothing was saved. Read again."));
    return;
  }
  dedar::MultiResult result = reader.result();
  dedar::makeOrdered(result);
  spdlog::info("Writing {} to XLSX...", loggableResult(result));
  if (!dedar::XLSXFile(deviceManager_).exportFile(path.toStdString(), result)) {
    TKMTHelper::popup(this, MSG_WRITE_FAILED);
    QDialog::accept();
    return;
  }
  TKMTHelper::popup(this, "Done writing to XLSX file.");
  QDialog::accept();
}

void DRead::cancel() {
  savePresetWarning();
  if (!running_) return QDialog::reject();
  // The dialog goes once the read has stopped and its threads are joined.
  cancelled_ = true;
  running_->abort();
}

}  // namespace tkmt
