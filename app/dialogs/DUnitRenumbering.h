#pragma once
// Gives units that a ring scan reported by hardware id (address 0, or an address two
// units share) a unit address of their own: one row per unit with a proposed address,
// sent by hardware id and read back.
#include <QDialog>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dedar/ConnectionParams.h"
#include "dedar/DeviceManager.h"
#include "dedar/journal/Journal.h"

class QLineEdit;
class QPushButton;
class QTableWidget;

namespace tkmt {

class Settings;
class TaskWatcher;

class DUnitRenumbering : public QDialog {
 public:
  static constexpr int retries = 4;  // read-backs per unit

  struct Sent {
    std::string ip;
    std::string hardwareId;
    uint16_t address = 0;
    bool success = false;
  };

  // entries: (interface IP, hardware id) as the ring scans reported them; highest: the
  // highest unit address known per interface IP.
  DUnitRenumbering(std::vector<std::pair<std::string, std::string>> entries, std::map<std::string, int64_t> highest,
                   dedar::DeviceManager& deviceManager, dedar::TargetMap interfaces, Settings& settings,
                   QWidget* parent);

  // Every row sent so far; empty after "Continue anyway".
  const std::vector<Sent>& getResult() const { return result_; }

  // Sends the rows not yet sent, one after the other off the window thread, each read
  // back; the dialog goes on as each one ends.
  void renumber();
  void continueAnyway();
  // Closing is refused while a row is being sent.
  void reject() override;

  bool isBusy() const { return watcher_ != nullptr; }
  // For the window closing: the row being sent ends (its read-backs are bounded), no
  // further row is sent, and the dialog closes (finished(Rejected)) with the result so
  // far. Without a row under way it closes at once.
  void abortTask();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // The table has its final size only once shown: fit the columns then too.
  void showEvent(QShowEvent* event) override;

 private:
  // The first input error of a row, or nothing when it may be sent.
  std::optional<QString> inputError(int row) const;
  // From the first row not yet sent at or after row.
  void sendFrom(int row);
  void endAttempt();
  static bool sendNewAddr(const Settings& settings, const dedar::TargetMap& interfaces, const std::string& ip,
                          const std::string& hardwareId, uint16_t address);
  QLineEdit* addressField(int row) const;
  void receive_change(int row, const QString& styleSheet);
  void showOutcome(int row, const QString& text);

  std::vector<std::pair<std::string, std::string>> entries_;
  dedar::DeviceManager& deviceManager_;
  dedar::TargetMap interfaces_;
  Settings& settings_;
  std::vector<Sent> result_;
  std::unique_ptr<dedar::JournalRun> journal_;
  TaskWatcher* watcher_ = nullptr;
  bool aborting_ = false;
  QTableWidget* table_;
  QPushButton* renumberButton_;
  QPushButton* continueButton_;
  bool resizing_ = false;
};

}  // namespace tkmt
