#pragma once
// Writing a settings workbook to the selected devices: import, an overview of what will
// change on each device (current value beside the new one) and what will not and why,
// then the write with progress, the reboot the new settings need, a read-back of every
// written value, the renumbering of units, and the outcome per device.
#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/forms/WriteForm.h"
#include "dedar/Clock.h"
#include "dedar/DeviceManager.h"
#include "dedar/journal/JournaledWrite.h"
#include "dedar/managers/ResetManager.h"
#include "dedar/managers/WritePlan.h"
#include "dedar/managers/WriteTask.h"
#include "app/common/TaskWatcher.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace tkmt {

class Settings;
class TaskWatcher;

// What a write needs of the window that opens it.
struct WriteContext {
  dedar::DeviceManager& deviceManager;
  Settings& settings;
  // The clock and life check of the reboot after the write.
  dedar::Clock& rebootClock;
  std::shared_ptr<dedar::EchoCheck> echoCheck;
  // The devices in the order the window's list has them (the reboot goes last added first).
  std::function<std::vector<dedar::DevicePtr>(std::vector<dedar::DevicePtr>)> inListOrder;
  // Every interface the window knows, which the renumbering loads again.
  std::function<dedar::TargetMap()> knownInterfaces;
};

// The outcome per device: pending, written but not yet verified, success, or the
// registers that failed.
class DWriteResult : public QDialog {
 public:
  explicit DWriteResult(QWidget* parent);

  // verifying: the read-back has not ended, so an acknowledged value that it checks is
  // only written, not yet applied.
  void update_data(const dedar::MultiResult& result, bool verifying = false);
  void updateOverview();
  void set_close_button(bool enabled);
  void set_close_button_text(const QString& text);
  // What the close button does besides closing this dialog.
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }
  // The journal's run and snapshot of this write, shown under the outcome.
  void setJournalText(const QString& text);
  // "Retry failed": offered once the write has ended with changes not applied.
  void setOnRetry(std::function<void()> onRetry) { onRetry_ = std::move(onRetry); }
  void set_retry_button(bool enabled);

  // While the write runs (Close disabled) Escape and the title bar's close do nothing;
  // otherwise they act as Close does.
  void reject() override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void closeAsButton();

  dedar::MultiResult result_;
  bool verifying_ = false;
  bool closing_ = false;
  QTableWidget* table_;
  QPushButton* closeButton_;
  QPushButton* retryButton_;
  QLabel* journalLabel_;
  std::function<void()> onClose_;
  std::function<void()> onRetry_;
  bool resizing_ = false;
};

// Made for one use; the caller owns it, runs it (exec() or open()) and reads getResult
// once it has finished. Each long step (the import, the plan, the read of the current
// values, the write task) runs off the window thread and the dialog goes on when it ends.
class DWrite : public QDialog {
 public:
  using FileChooser = std::function<std::optional<QString>(QWidget* parent)>;

  DWrite(std::vector<dedar::DevicePtr> devices, WriteContext context, QWidget* parent);
  ~DWrite() override;

  // The result of a write, none when nothing was written or the dialog was cancelled.
  std::optional<dedar::MultiResult> getResult() const;
  // Whether the operator closed the result: the window renews its connections and loads again.
  bool reloadRequested() const { return reloadRequested_; }

  void browse();
  void write();
  // Cancel and Escape: no result. Ignored while a task runs.
  void reject() override;

  // Whether a step runs (import, plan, current values, write).
  bool isBusy() const { return watcher_ != nullptr; }
  // For the window closing: stops the step that runs (a write at its next value; a
  // renumbering under way still gives every moved unit an address of its own), and once
  // its threads are joined closes the dialog without a result (finished(Rejected)).
  // Without a step it closes at once.
  void abortTask();

  // How the workbook is asked for; the application's open box unless a test replaces it.
  void setFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
  DWriteResult* resultDialog() const { return resultDialog_; }
  const dedar::WritePlan& plan() const { return plan_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Watches a step's progress; then() runs once its threads are joined, unless the
  // step was aborted from outside.
  void watch(std::shared_ptr<dedar::ProgressManager> progress,
             std::function<void(const dedar::ProgressStatus&)> onStatus, std::function<void(TaskOutcome)> then);
  void setBusy(bool busy);
  void updateOverview(dedar::WriteScheme workbook);
  void planned(const dedar::WritePlan& plan);
  // The devices' values now, for the overview's comparison (through the device cache).
  void readCurrentValues();
  void fitToContent();
  void fillOverview(const dedar::MultiResult& current);
  void askForReboot(std::function<void()> then);
  void startWrite();
  void showStage(const dedar::ProgressStatus& status);
  void finishWrite();
  // verifying: the read-back has not ended yet.
  void showResult(bool closeEnabled, bool verifying = false);
  void endAborted();
  // The journal of a write: opened before anything is sent (false, with a message, when
  // it cannot be written: nothing is sent then); the write task saves the values before.
  bool beginJournal();
  void endJournal(const std::string& how);
  // The changes of the last run that were not applied, planned again for their devices.
  void retryFailed();

  WriteContext context_;
  std::vector<dedar::DevicePtr> selection_;
  dedar::WritePlan plan_;
  std::vector<dedar::DevicePtr> rebootList_;
  std::optional<dedar::MultiResult> result_;
  DWriteResult* resultDialog_ = nullptr;
  WriteForm form_;
  QTableWidget* table_;
  QProgressBar* bar_;
  QPushButton* writeButton_;
  QPushButton* browseButton_;
  QPushButton* cancelButton_;
  FileChooser chooseFile_;
  TaskWatcher* watcher_ = nullptr;
  bool aborting_ = false;
  std::shared_ptr<dedar::MultiReadWrite> reader_;
  std::unique_ptr<dedar::WriteTask> task_;
  dedar::WriteStage shownStage_ = dedar::WriteStage::Waiting;
  std::unique_ptr<dedar::JournalRun> journal_;
  std::unique_ptr<dedar::WriteJournal> writeJournal_;
  std::string lastRun_;
  std::string retryOf_;
  bool reloadRequested_ = false;
  bool resizing_ = false;
};

}  // namespace tkmt
